/*
 * Maps a requested host name to the "host:port" really dialed. Add checks its text before storing
 * it through Set, which checks nothing; Set and resolve both go through CanonicalName, so a lookup
 * finds an entry however its name was spelt. Retarget later rewrites stored targets in place.
 */
#include "refservice/origin_map.hpp"

#include "net/host_port.hpp"

#include <cctype>

namespace mv::refsvc {

// Strips one dot at most, so "Example.COM." becomes "example.com". The cast matters because
// tolower is undefined for negative char values.
std::string CanonicalName(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  std::string out(name);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Result<void> OriginMap::Add(std::string_view entry) {
  auto eq = entry.find('=');
  if (eq == std::string_view::npos || eq == 0)
    return Fail(Error::Other("origin entry must be NAME=HOST:PORT: " + std::string(entry)));
  std::string target(entry.substr(eq + 1));
  // "origin" stands for the built-in origin server, whose address is known once it listens.
  if (target != "origin") {
    auto hp = SplitHostPort(target);
    if (!hp || hp->host.empty() || hp->port.empty())
      return Fail(Error::Other("origin entry must be NAME=HOST:PORT: " + std::string(entry)));
  }
  Set(std::string(entry.substr(0, eq)), std::move(target));
  return {};
}

void OriginMap::Set(std::string name, std::string hostPort) {
  if (name == "*") catchAll_ = std::move(hostPort);
  else entries_[CanonicalName(name)] = std::move(hostPort);
}

std::string OriginMap::resolve(std::string_view name, std::uint16_t port) const {
  // An exact entry beats the catch-all; with neither, the name goes out as the caller spelt it.
  if (auto it = entries_.find(CanonicalName(name)); it != entries_.end()) return it->second;
  if (catchAll_) return *catchAll_;
  return JoinHostPort(name, std::to_string(port));
}

// Only targets already stored change: an entry added later with the `from` text keeps it until the
// next call.
void OriginMap::Retarget(std::string_view from, const std::string& to) {
  for (auto& [name, target] : entries_)
    if (target == from) target = to;
  if (catchAll_ && *catchAll_ == from) catchAll_ = to;
}

}  // namespace mv::refsvc
