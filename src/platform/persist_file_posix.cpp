#include "platform/persist_file.hpp"

#include "base/printf.hpp"
#include "platform/user_home.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace mv::platform {
namespace {

std::string Cause(int err) { return std::strerror(err); }

// Whether the open file holds exactly `data`, read in blocks; a read error counts as a
// difference, so the file is rewritten.
bool SameContent(int fd, std::string_view data) {
  std::vector<char> block(65536);
  std::size_t at = 0;
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return at == data.size();
    const auto got = static_cast<std::size_t>(n);
    if (at + got > data.size() || std::memcmp(block.data(), data.data() + at, got) != 0) return false;
    at += got;
  }
}

Result<void> WriteAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Fail(ErrorKind::other, Sprintf("Unable to write to file at %s: %s", path, Cause(err)));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) {
    return Fail(ErrorKind::other, Sprintf("Unable to write to file at %s: %s", path, Cause(errno)));
  }
  return {};
}

}  // namespace

Result<void> Save(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd >= 0) {
    // The umask may have narrowed the mode the file was created with.
    ::fchmod(fd, mode);
    return WriteAll(fd, path, data);
  }
  if (errno != EEXIST) {
    return Fail(ErrorKind::other, Sprintf("Unexpected error opening %s: %s", path, Cause(errno)));
  }
  if (int rd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); rd >= 0) {
    const bool same = SameContent(rd, data);
    struct stat st {};
    const bool modeKnown = ::fstat(rd, &st) == 0;
    ::close(rd);
    if (same) {
      if (!modeKnown || (st.st_mode & 07777) != mode) ::chmod(path.c_str(), mode);
      return {};
    }
  }
  // A different file is replaced by a new one renamed over it, never truncated in place: a
  // running process may have the old one mapped (a loaded library), and truncating it under
  // that process would crash it; a failed write also leaves the old file whole.
  std::string tmp = path + ".new-XXXXXX";
  fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(ErrorKind::other, Sprintf("Unable to truncate %s: %s", path, Cause(errno)));
  ::fchmod(fd, mode);
  if (auto w = WriteAll(fd, path, data); !w) {
    ::unlink(tmp.c_str());
    return w;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(ErrorKind::other, Sprintf("Unable to remove file %s: %s", path, Cause(err)));
  }
  return {};
}

Result<void> MakeDirs(const std::string& dir, mode_t mode) {
  std::string path;
  for (const auto& part : std::filesystem::path(dir)) {
    path = (std::filesystem::path(path) / part).string();
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(Error::Other(std::strerror(errno)));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(Error::Other(std::strerror(ENOTDIR)));
  return {};
}

Result<std::string> UserDataDir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::string(xdg) + "/moravel";
  }
  auto home = UserHomeDir();
  if (!home) return Fail(home.error());
  return *home + "/.local/share/moravel";
}

}  // namespace mv::platform
