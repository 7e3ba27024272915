#include "platform/file_io.hpp"

#include "base/printf.hpp"
#include "platform/fd_posix.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace mv::platform {
namespace {

// "write /opt/app/.app.new: no space left on device", with the kind of the system error.
Error PathError(std::string_view op, const std::filesystem::path& path, int err) {
  Error e = Error::FromCode(error_code(err, boost::system::generic_category()));
  e.message = Sprintf("%s %s: %s", op, path.string(), std::generic_category().message(err));
  return e;
}

}  // namespace

Result<std::string> ReadWholeFile(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(PathError("open", path, errno));
  std::string content;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    content.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) return content;
    content.append(buf, static_cast<std::size_t>(n));
  }
}

Result<void> WriteNewFileSynced(const std::filesystem::path& path, std::string_view data,
                                std::filesystem::perms perms) {
  // O_EXCL and O_NOFOLLOW: the bytes go into a file made here, never through a name that
  // something else put in place first.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return Fail(PathError("open", path, errno));
  auto fail = [&](std::string_view op) {
    const int err = errno;
    fd.Close();
    ::unlink(path.c_str());
    return Fail(PathError(op, path, err));
  };
  while (!data.empty()) {
    const ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // fchmod rather than the mode of open, which the umask would narrow.
  if (::fchmod(fd.get(), static_cast<mode_t>(perms & std::filesystem::perms::mask)) != 0) {
    return fail("chmod");
  }
  if (::fsync(fd.get()) != 0) return fail("sync");
  if (fd.Close() != 0) return fail("close");
  return {};
}

Result<void> SyncDirectory(const std::filesystem::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(PathError("open", dir, errno));
  if (::fsync(fd.get()) != 0) return Fail(PathError("sync", dir, errno));
  return {};
}

}  // namespace mv::platform
