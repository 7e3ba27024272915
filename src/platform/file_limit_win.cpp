// Windows: sockets are handles, of which a process may hold as many as memory allows; the one
// limit is the C runtime's on its own descriptors and streams, raised to its maximum.
#include "platform/file_limit.hpp"

#include "base/printf.hpp"

#include <cstdio>

namespace mv::platform {
namespace {

constexpr int kRuntimeMax = 2048;  // the highest msvcrt takes

}  // namespace

Result<FileLimit> RaiseOpenFileLimit() {
  const int before = _getmaxstdio();
  FileLimit out{static_cast<std::uint64_t>(before), static_cast<std::uint64_t>(before)};
  if (before >= kRuntimeMax) return out;
  if (_setmaxstdio(kRuntimeMax) == -1) return Fail(ErrorKind::other, Sprintf("_setmaxstdio(%d) failed", kRuntimeMax));
  out.now = static_cast<std::uint64_t>(_getmaxstdio());
  return out;
}

}  // namespace mv::platform
