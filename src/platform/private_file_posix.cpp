#include "platform/private_file.hpp"

#include "base/printf.hpp"
#include "platform/fd_posix.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace mv::platform {
namespace {

// As many links as the kernel follows in one path before it gives up with ELOOP.
constexpr int kMaxLinks = 40;
// Names tried for a kept copy before giving up; far more than one second of starts makes.
constexpr int kMaxCopyNames = 1000;

// "open /home/u/.f: permission denied", with the kind of the system error.
Error PathError(std::string_view op, std::string_view path, int err) {
  Error e = Error::FromCode(error_code(err, boost::system::generic_category()));
  e.message = Sprintf("%s %s: %s", op, path, std::generic_category().message(err));
  return e;
}

const char* FileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

Error NotRegular(std::string_view path, mode_t mode) {
  return Error::Other(Sprintf("open %s: not a regular file (%s)", path, FileKind(mode)));
}

Error TooLarge(std::string_view path, std::size_t maxSize) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::string limit = maxSize % kMiB == 0 ? Sprintf("%d MiB", maxSize / kMiB) : Sprintf("%d bytes", maxSize);
  return Error::Other(Sprintf("read %s: file larger than %s", path, limit));
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The new name reaches the disk with its directory; a failure here leaves the file in place
// all the same, so it is not reported.
void SyncDirOf(const std::string& path) {
  Fd dir(::open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

// The path of the file `path` ends at once the symbolic links at its end are followed (a
// missing file ends there). A rename works on the last name of a path, so renaming onto a
// link would replace the link rather than its target.
Result<std::string> FinalTarget(const std::string& path) {
  std::string at = path;
  for (int links = 0; links <= kMaxLinks; ++links) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    std::vector<char> buf(static_cast<std::size_t>(st.st_size) + 1);
    for (;;) {
      const ssize_t n = ::readlink(at.c_str(), buf.data(), buf.size());
      if (n < 0) return Fail(PathError("readlink", at, errno));
      if (static_cast<std::size_t>(n) < buf.size()) {
        buf.resize(static_cast<std::size_t>(n));
        break;
      }
      buf.resize(buf.size() * 2);  // the link changed, or reports no size (as in /proc)
    }
    std::string to(buf.begin(), buf.end());
    if (to.starts_with('/')) {
      at = std::move(to);
    } else {
      const std::string dir = DirOf(at);
      at = (dir == "/" ? dir : dir + "/") + to;
    }
  }
  return Fail(PathError("open", path, ELOOP));
}

}  // namespace

Result<std::string> OpenPrivateFile(const std::string& path, std::size_t maxSize) {
  // Looked at before opening, since opening a device may itself do something.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return Fail(NotRegular(path, st.st_mode));
  // Not blocking, so that a FIFO put there since the look cannot hold the open up; it is
  // refused below like any other file that is not a regular one.
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  if (fd.get() < 0) return Fail(PathError("open", path, errno));
  if (::fstat(fd.get(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(NotRegular(path, st.st_mode));
  if (static_cast<std::uintmax_t>(st.st_size) > maxSize) return Fail(TooLarge(path, maxSize));
  // A file left readable by others is narrowed now, not at the next save, which may be far
  // off. If this fails (the file is not ours), that save replaces it with a file of ours.
  if ((st.st_mode & 07777) != 0600) ::fchmod(fd.get(), 0600);
  std::string content;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    // The size looked at may have grown since.
    if (content.size() > maxSize) return Fail(TooLarge(path, maxSize));
  }
  return content;
}

Result<void> ReplacePrivateFile(const std::string& path, std::string_view content) {
  auto target = FinalTarget(path);
  if (!target) return Fail(target.error());
  // mkstemp creates the file with a name no one else holds; the mode is set whatever the
  // umask, so that the file can be opened again for writing.
  std::string tmp = *target + ".tmp-XXXXXX";
  Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (fd.get() < 0) return Fail(PathError("open", tmp, errno));
  auto fail = [&](std::string_view op) {
    const int err = errno;
    fd.Close();
    ::unlink(tmp.c_str());
    return Fail(PathError(op, op == "rename" ? std::string_view(*target) : std::string_view(tmp), err));
  };
  if (::fchmod(fd.get(), 0600) != 0) return fail("chmod");
  if (!WriteAll(fd.get(), content)) return fail("write");
  if (::fsync(fd.get()) != 0) return fail("sync");
  if (fd.Close() != 0) return fail("close");
  if (::rename(tmp.c_str(), target->c_str()) != 0) return fail("rename");
  SyncDirOf(*target);
  return {};
}

Result<std::string> KeepPrivateCopy(const std::string& path, std::string_view suffix, std::string_view content) {
  auto target = FinalTarget(path);
  if (!target) return Fail(target.error());
  const std::string base = *target + std::string(suffix);
  for (int n = 0; n < kMaxCopyNames; ++n) {
    std::string name = n == 0 ? base : Sprintf("%s-%d", base, n);
    // O_EXCL: a name that exists, even as a link, is never written through.
    Fd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
      if (errno == EEXIST) continue;
      return Fail(PathError("open", name, errno));
    }
    auto fail = [&](std::string_view op) {
      const int err = errno;
      fd.Close();
      ::unlink(name.c_str());
      return Fail(PathError(op, name, err));
    };
    if (::fchmod(fd.get(), 0600) != 0) return fail("chmod");
    if (!WriteAll(fd.get(), content)) return fail("write");
    if (::fsync(fd.get()) != 0) return fail("sync");
    if (fd.Close() != 0) return fail("close");
    SyncDirOf(name);
    return name;
  }
  return Fail(PathError("open", base, EEXIST));
}

}  // namespace mv::platform
