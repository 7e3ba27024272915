// The client over a resource archive read from a file: `client_with_archive ARCHIVE [options]`.
// Lets tests start the real client with a damaged or test archive without a hidden option
// in the product.
#include "app/mv_client.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ARCHIVE [client options]\n", argv[0]);
    return 64;
  }
  std::ifstream in(argv[1], std::ios::binary);
  static std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  argv[1] = argv[0];
  return mv::ClientMain(argc - 1, argv + 1, std::as_bytes(std::span(bytes)));
}
