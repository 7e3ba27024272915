/*
 * Splits an address into host and port and joins them again, bracketing a host that contains a
 * colon; the port's text is not checked.
 */
#include "net/host_port.hpp"

namespace mv {

Result<HostPort> SplitHostPort(std::string_view hp) {
  auto bad = [&](const char* why) {
    return Fail(ErrorKind::other, "address " + std::string(hp) + ": " + why);
  };
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    if (close + 1 >= hp.size() || hp[close + 1] != ':') return bad("missing port in address");
    // For "[::1]:80" the bracket closes at 4, so the host is the 3 characters from 1 and the port
    // starts at 6.
    return HostPort{std::string(hp.substr(1, close - 1)), std::string(hp.substr(close + 2))};
  }
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  // Two colons without brackets, as in "::1", leave the start of the port ambiguous.
  if (hp.find(':') != colon) return bad("too many colons in address");
  return HostPort{std::string(hp.substr(0, colon)), std::string(hp.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos)
    return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

}  // namespace mv
