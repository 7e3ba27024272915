#include "platform/file_limit.hpp"

#include "base/printf.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace mv::platform {

Result<FileLimit> RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0)
    return Fail(ErrorKind::other, Sprintf("getrlimit: %s", std::strerror(errno)));
  FileLimit out{lim.rlim_cur, lim.rlim_cur};
  if (lim.rlim_cur == lim.rlim_max) return out;
  rlimit raised = lim;
  raised.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0)
    return Fail(ErrorKind::other, Sprintf("setrlimit: %s", std::strerror(errno)));
  out.now = raised.rlim_cur;
  return out;
}

}  // namespace mv::platform
