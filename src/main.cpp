#include "app/embedded_archive.hpp"
#include "app/mv_client.hpp"

int main(int argc, char** argv) { return mv::ClientMain(argc, argv, mv::EmbeddedArchive()); }
