// The proxy auto-configuration script the system proxy setting points browsers to.
#pragma once

#include <string>
#include <string_view>

namespace mv {

// A script whose FindProxyForURL sends plain host names, "*.local" names and literal private
// or loopback IPv4 addresses direct, and every other host to the local HTTP proxy at
// `httpAddr` with a direct connection as fallback. It never resolves a name: a lookup would
// reach the user's resolver for every public host the browser visits.
std::string MakePacFile(std::string_view httpAddr);

}  // namespace mv
