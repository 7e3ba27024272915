#include "support/child.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <stdexcept>

namespace mvtest {

Child::Child(std::vector<std::string> argv, std::map<std::string, std::string> env)
    : name_(argv.empty() ? std::string() : argv[0]) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    // Only what the test gives: whatever the test program inherited stays out.
    close_range(3, ~0U, 0);
    for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  fd_ = fds[0];
}

Child::~Child() {
  if (status_ == -1 && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    // What it wrote before it died is all in the pipe by now (a child that died of its own
    // report included); nothing more is waited for.
    for (std::size_t before = out_.size() + 1; fd_ >= 0 && out_.size() != before;) {
      before = out_.size();
      Drain(0);
    }
    CheckSanitizerReport();
  }
  if (fd_ >= 0) close(fd_);
}

void Child::CheckSanitizerReport() {
  if (checked_) return;
  checked_ = true;
  for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"}) {
    const auto at = out_.find(mark);
    if (at == std::string::npos) continue;
    const auto line = out_.rfind('\n', at);
    ADD_FAILURE() << "sanitizer report from " << name_ << ":\n"
                  << out_.substr(line == std::string::npos ? 0 : line + 1, 8000);
    return;
  }
}

void Child::Drain(int timeoutMs) {
  if (fd_ < 0) return;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return;
  char buf[4096];
  ssize_t n = read(fd_, buf, sizeof buf);
  if (n > 0) {
    out_.append(buf, static_cast<std::size_t>(n));
  } else {
    close(fd_);
    fd_ = -1;
  }
}

bool Child::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (out_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= end || fd_ < 0) return out_.find(text) != std::string::npos;
    Drain(20);
  }
  return true;
}

bool Child::WaitForSignalHandler(int signo, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  std::string status = "/proc/" + std::to_string(pid_) + "/status";
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream in(status);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("SigCgt:", 0) != 0) continue;
      unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      if (mask & (1ull << (signo - 1))) return true;
    }
    Drain(20);
  }
  return false;
}

void Child::Signal(int signo) {
  if (status_ == -1) kill(pid_, signo);  // once waited for, the pid may be another's
}

int Child::Wait(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (status_ == -1) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= end) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      status_ = -2;
      return -1;
    }
    Drain(20);
  }
  while (fd_ >= 0) Drain(100);
  CheckSanitizerReport();
  return status_;
}

std::string Child::output() {
  Drain(0);
  return out_;
}

}  // namespace mvtest
