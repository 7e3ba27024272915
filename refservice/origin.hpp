// The built-in origin server, standing in for the sites users visit: any Host gets a small
// page naming the host and the path, and "/bytes/N" answers N bytes of a fixed pattern,
// streamed, for demos and benchmarks.
#pragma once

#include "net/http_server.hpp"

#include <cstdint>

namespace mv::refsvc {

// Byte `i` of every "/bytes/N" body, so a reader can check what it got.
inline std::uint8_t OriginByte(std::uint64_t i) { return static_cast<std::uint8_t>(i % 251); }

http::Handler OriginHandler();

}  // namespace mv::refsvc
