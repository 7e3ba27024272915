// Where the service's proxies really connect for a requested destination: these machines
// reach no public host, so names are mapped to local servers ("NAME=HOST:PORT", with "*"
// as the catch-all). A name without an entry is reached as requested.
#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace mv::refsvc {

class OriginMap {
 public:
  // Adds "NAME=HOST:PORT" (NAME "*" is the catch-all). Names match without regard to case
  // and to a final dot; a later entry for the same name replaces the earlier one.
  Result<void> Add(std::string_view entry);
  void Set(std::string name, std::string hostPort);

  // "host:port" to connect to for a request of `name` and `port`.
  std::string resolve(std::string_view name, std::uint16_t port) const;

  bool empty() const { return entries_.empty() && !catchAll_; }
  // Every target that equals `from` becomes `to` (the built-in origin, once it listens).
  void Retarget(std::string_view from, const std::string& to);

 private:
  std::map<std::string, std::string> entries_;
  std::optional<std::string> catchAll_;
};

// The name in the form the map keys it by: lower case, no final dot.
std::string CanonicalName(std::string_view name);

}  // namespace mv::refsvc
