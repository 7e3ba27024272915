#include "app/embedded_archive.hpp"
#include "app/mv_client.hpp"
#include "platform/console.hpp"

int main(int argc, char** argv) {
  mv::platform::UseParentConsole();
  return mv::ClientMain(argc, argv, mv::EmbeddedArchive());
}
