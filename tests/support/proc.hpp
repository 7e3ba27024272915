// What Linux's /proc shows of a process: its open descriptors, their flags, and whether it
// still runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace mvtest {

// Each open descriptor of process `pid` ("self": this one) and what it refers to:
// "socket:[123]", "pipe:[9]", "anon_inode:[eventpoll]", a path.
inline std::map<int, std::string> OpenFds(const std::string& pid) {
  std::map<int, std::string> fds;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec)) {
    std::error_code gone;
    const auto target = std::filesystem::read_symlink(e.path(), gone);
    if (!gone) fds[std::stoi(e.path().filename().string())] = target.string();
  }
  return fds;
}

// The same from the lines "NUMBER TARGET" that tests/programs/fd_report writes.
inline std::map<int, std::string> ParseFdRecord(const std::string& text) {
  std::map<int, std::string> fds;
  std::istringstream in(text);
  int fd;
  std::string target;
  while (in >> fd && std::getline(in >> std::ws, target)) fds[fd] = target;
  return fds;
}

// The descriptor's open flags (the octal "flags:" of /proc/PID/fdinfo/FD); -1 once it is gone.
inline long FdFlags(const std::string& pid, int fd) {
  std::ifstream in("/proc/" + pid + "/fdinfo/" + std::to_string(fd));
  std::string key;
  while (in >> key) {
    if (key == "flags:") {
      std::string octal;
      in >> octal;
      return std::stol(octal, nullptr, 8);
    }
  }
  return -1;
}

// Whether process `pid` has ended: it is gone, or a zombie nobody has reaped yet.
inline bool Ended(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  // "PID (COMMAND) STATE ...": the command may hold blanks and parentheses.
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

inline bool WaitEnded(int pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!Ended(pid)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace mvtest
