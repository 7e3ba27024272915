// The process's limit on open descriptors. Every proxied connection holds one or two, and
// the usual soft limit (1024) is far below what a browser's many connections need.
#pragma once

#include "base/error.hpp"

#include <cstdint>

namespace mv::platform {

struct FileLimit {
  std::uint64_t before = 0;  // the soft limit found
  std::uint64_t now = 0;     // the soft limit in effect afterwards
};

// Raises the soft limit on open descriptors to the hard limit, as Go's runtime does at
// start; a soft limit already at the hard one is left. Fails only when the limit cannot be
// read or set.
Result<FileLimit> RaiseOpenFileLimit();

}  // namespace mv::platform
