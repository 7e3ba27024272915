#include "platform/run_program.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace mv::platform {

namespace {

Result<ProgramResult> Run(const std::vector<std::string>& argv, bool withStderr) {
  if (argv.empty()) return Fail(Error::Other("no program to run"));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::Other(std::string("pipe: ") + std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  if (withStderr) posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return Fail(Error::Other("start " + argv[0] + ": " + std::strerror(rc)));
  }
  ProgramResult out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(Error::Other(std::string("wait: ") + std::strerror(errno)));
  }
  out.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return out;
}

}  // namespace

Result<ProgramResult> RunProgram(const std::vector<std::string>& argv) { return Run(argv, true); }

Result<ProgramResult> RunProgramStdout(const std::vector<std::string>& argv) { return Run(argv, false); }

namespace {

// The file that execvp would run for `name`, found before forking: after a fork in a
// threaded process the child may only make async-signal-safe calls, which execve is and a
// PATH search is not.
std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace

Result<void> StartProgram(const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail(Error::Other("no program to run"));
  const std::string file = FindProgram(argv[0]);
  if (file.empty()) return Fail(Error::Other("start " + argv[0] + ": " + std::strerror(ENOENT)));
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return Fail(Error::Other(std::string("open /dev/null: ") + std::strerror(errno)));
  // The grandchild reports a failed execve through this pipe; a successful one closes it.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ::close(devnull);
    return Fail(Error::Other(std::string("pipe: ") + std::strerror(errno)));
  }
  // Two forks: the middle child ends at once and is reaped here, so the program becomes
  // the init process's child and leaves no zombie behind when it ends.
  pid_t middle = ::fork();
  if (middle == 0) {
    pid_t pid = ::fork();
    if (pid != 0) ::_exit(pid < 0 ? 127 : 0);
    ::setsid();
    ::dup2(devnull, STDIN_FILENO);
    ::dup2(devnull, STDOUT_FILENO);
    ::dup2(devnull, STDERR_FILENO);
    ::execve(file.c_str(), args.data(), environ);
    int err = errno;
    (void)!::write(fds[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(fds[1]);
  ::close(devnull);
  if (middle < 0) {
    int err = errno;
    ::close(fds[0]);
    return Fail(Error::Other(std::string("fork: ") + std::strerror(err)));
  }
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int execErr = 0;
  ssize_t n;
  do {
    n = ::read(fds[0], &execErr, sizeof execErr);
  } while (n < 0 && errno == EINTR);
  ::close(fds[0]);
  if (n == static_cast<ssize_t>(sizeof execErr))
    return Fail(Error::Other("start " + argv[0] + ": " + std::strerror(execErr)));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return Fail(Error::Other("start " + argv[0] + ": fork failed"));
  return {};
}

}  // namespace mv::platform
