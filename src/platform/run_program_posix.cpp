#include "platform/run_program.hpp"

#include "base/printf.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace mv::platform {

namespace {

// What poll should wait, in milliseconds, to reach `end` and not stop short of it; -1 (no
// limit) for the zero time point.
int PollWait(TimePoint end) {
  if (end == kNoDeadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Whether the process `pid` ends before `end`. It is left to be reaped, so that its number,
// and its group's, cannot pass to another process meanwhile.
bool EndsBefore(pid_t pid, TimePoint end) {
  if (end == kNoDeadline) return true;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // Linux before 5.3 cannot wait for a process's end with a time limit.
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
        return true;
      if (Clock::now() >= end) return false;
      ::usleep(10000);
    }
  }
  pollfd p{pidfd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, PollWait(end));
  } while (ready < 0 && errno == EINTR);
  ::close(pidfd);
  return ready > 0;
}

Result<ProgramResult> Run(const std::vector<std::string>& argv, bool withStderr, Duration limit) {
  if (argv.empty()) return Fail(Error::Other("no program to run"));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::Other(std::string("pipe: ") + std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  if (withStderr) posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // What close-on-exec did not reach: a descriptor another thread opened without the flag,
  // or one this process inherited.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // A group of its own, so that a kill at the limit reaches what the program started too.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return Fail(Error::Other("start " + argv[0] + ": " + std::strerror(rc)));
  }
  const TimePoint end = limit > Duration::zero() ? Clock::now() + limit : kNoDeadline;
  bool expired = false;
  ProgramResult out;
  char buf[4096];
  // The output ends when every process holding the pipe has ended or closed it.
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, PollWait(end));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      expired = true;
      break;
    }
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (!expired) expired = !EndsBefore(pid, end);
  if (expired) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(Error::Other(std::string("wait: ") + std::strerror(errno)));
  }
  if (expired) return Fail(Error::Timeout(Sprintf("%s did not end within %v: killed", argv[0], limit)));
  out.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return out;
}

}  // namespace

Result<ProgramResult> RunProgram(const std::vector<std::string>& argv, Duration limit) {
  return Run(argv, true, limit);
}

Result<ProgramResult> RunProgramStdout(const std::vector<std::string>& argv, Duration limit) {
  return Run(argv, false, limit);
}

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

// Closes every descriptor above the standard streams but `keep`, in a forked child (only
// async-signal-safe calls). `limit` is the descriptor limit, read before the fork, for
// kernels without close_range (before Linux 5.9).
void CloseAllBut(int keep, int limit) {
  const unsigned first = 3;
  const auto k = static_cast<unsigned>(keep);
  const bool done = (k <= first || ::close_range(first, k - 1, 0) == 0) && ::close_range(k + 1, ~0U, 0) == 0;
  if (done) return;
  for (int fd = 3; fd < limit; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

int DescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 65536;
  return static_cast<int>(std::min<rlim_t>(rl.rlim_cur, INT_MAX));
}

}  // namespace

Result<void> StartProgram(const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail(Error::Other("no program to run"));
  const std::string file = FindProgram(argv[0]);
  if (file.empty()) return Fail(Error::Other("start " + argv[0] + ": " + std::strerror(ENOENT)));
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int fdLimit = DescriptorLimit();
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
    // What close-on-exec did not reach: a descriptor another thread opened without the
    // flag, or one this process inherited. The report pipe closes at the execve.
    CloseAllBut(fds[1], fdLimit);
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
