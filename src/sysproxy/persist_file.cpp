#include "sysproxy/persist_file.hpp"

#include "base/printf.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace mv {

namespace {

constexpr std::size_t kCompareBlock = 65536;

std::string Why(int err) { return std::strerror(err); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int Close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

// Same size and every byte equal; a read error counts as a difference.
bool SameContent(const std::string& path, std::string_view data) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || static_cast<std::size_t>(st.st_size) != data.size()) return false;
  std::array<char, kCompareBlock> buf;
  std::size_t at = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return at == data.size();
    const auto got = static_cast<std::size_t>(n);
    if (at + got > data.size() || std::memcmp(buf.data(), data.data() + at, got) != 0) return false;
    at += got;
  }
}

void EnsureMode(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 07777) != mode) ::chmod(path.c_str(), mode);
}

Result<void> WriteAll(int fd, const std::string& path, std::string_view data) {
  for (std::size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(Error::Other(Sprintf("Unable to write to file at %s: %s", path, Why(n < 0 ? errno : EIO))));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Result<void> Save(const std::string& path, std::string_view data, mode_t mode) {
  Fd created(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (created.get() >= 0) {
    if (auto r = WriteAll(created.get(), path, data); !r) return r;
    if (created.Close() != 0) return Fail(Error::Other(Sprintf("Unable to write to file at %s: %s", path, Why(errno))));
    return {};
  }
  if (errno != EEXIST) return Fail(Error::Other(Sprintf("Unexpected error opening %s: %s", path, Why(errno))));

  if (SameContent(path, data)) {
    EnsureMode(path, mode);
    return {};
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  // A file we may not write, or a program still running from it (ETXTBSY), is replaced by a
  // new file under the same name.
  if (fd < 0 && (errno == EACCES || errno == EPERM || errno == ETXTBSY)) {
    if (::unlink(path.c_str()) != 0)
      return Fail(Error::Other(Sprintf("Unable to remove file %v: %v", path, Why(errno))));
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  }
  if (fd < 0) return Fail(Error::Other(Sprintf("Unable to truncate %s: %s", path, Why(errno))));
  Fd truncated(fd);
  if (auto r = WriteAll(truncated.get(), path, data); !r) return r;
  // The old file's mode stays through a truncation; an installed program must be runnable.
  if (::fchmod(truncated.get(), mode) != 0 || truncated.Close() != 0)
    return Fail(Error::Other(Sprintf("Unable to write to file at %s: %s", path, Why(errno))));
  return {};
}

}  // namespace mv
