#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace mv {

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};

// "host:port", "[v6]:port" -> parts; an error for text without a port.
Result<HostPort> SplitHostPort(std::string_view hostport);
// Brackets an IPv6 literal.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace mv
