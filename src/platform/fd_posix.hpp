// A POSIX file descriptor owned by one scope, for the platform's file code.
#pragma once

#include <unistd.h>

#include <utility>

namespace mv::platform {

// Closes on every exit path; Close reports what close(2) said, for writes that must land.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  int Close() {
    if (fd_ < 0) return 0;
    return ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_;
};

}  // namespace mv::platform
