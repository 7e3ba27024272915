// Linux: the inode flags that make the kernel refuse a rename even to root.
#include "platform/rename_check.hpp"

#include "base/printf.hpp"
#include "platform/fd_posix.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <system_error>

namespace mv::platform {

Result<void> CheckRenamable(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  auto failed = [&](int err, std::string_view why) {
    Error e = Error::FromCode(error_code(err, boost::system::generic_category()));
    e.message = Sprintf("rename %s: %s", path.string(), why);
    return Fail(std::move(e));
  };
  if (fd.get() < 0) {
    const int err = errno;
    return failed(err, std::generic_category().message(err));
  }
  int flags = 0;
  // A file system without these flags has nothing that refuses the rename here.
  if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return {};
  if (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) {
    return failed(EPERM, "the file is immutable or append-only");
  }
  return {};
}

}  // namespace mv::platform
