#include "webui/pac.hpp"

#include "base/printf.hpp"

namespace mv {

namespace {

// isInNet of a literal address compares it without resolving; the test for digits and dots
// keeps names away from it. 127.0.0.0/24 rather than /8: the rest of 127/8 may be served by
// local tools the user wants proxied.
constexpr std::string_view kPacTemplate = R"(function FindProxyForURL(url, host) {
  if (isPlainHostName(host) || shExpMatch(host, "*.local")) {
    return "DIRECT";
  }
  if (/^[0-9.]+$/.test(host)) {
    if (isInNet(host, "10.0.0.0", "255.0.0.0") ||
        isInNet(host, "172.16.0.0", "255.240.0.0") ||
        isInNet(host, "192.168.0.0", "255.255.0.0") ||
        isInNet(host, "127.0.0.0", "255.255.255.0")) {
      return "DIRECT";
    }
  }
  return "PROXY %s; DIRECT";
}
)";

}  // namespace

std::string MakePacFile(std::string_view httpAddr) { return Sprintf(kPacTemplate, httpAddr); }

}  // namespace mv
