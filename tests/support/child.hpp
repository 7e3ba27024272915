// A child process for tests: started with arguments and environment, standard error
// captured, signalled and waited for. In a sanitizer build the programs tests start are
// instrumented too, and a report in a child's output fails the test that started it.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace mvtest {

class Child {
 public:
  // Starts `argv` with the current environment plus `env`; stdout and stderr are captured.
  Child(std::vector<std::string> argv, std::map<std::string, std::string> env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits until the output holds `text` (true) or `limit` passes (false).
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit);
  // Waits until the process catches `signo` (it has subscribed to it), or `limit` passes.
  bool WaitForSignalHandler(int signo, std::chrono::milliseconds limit);
  // Does nothing once the child has been waited for.
  void Signal(int signo);
  // Exit status, or 128 + signal; -1 if it did not end within `limit` (then it is killed).
  int Wait(std::chrono::milliseconds limit);
  std::string output();
  int pid() const { return pid_; }

 private:
  void Drain(int timeoutMs);
  // Fails the current test when the finished child's output holds a sanitizer report.
  void CheckSanitizerReport();
  std::string name_;
  bool checked_ = false;
  int pid_ = -1;
  int fd_ = -1;
  int status_ = -1;
  std::string out_;
};

}  // namespace mvtest
