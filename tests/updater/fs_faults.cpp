#include "fs_faults.hpp"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

namespace mvtest {
namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t kArch = 0;
#endif

constexpr int kUnsupported = 3;

std::string Str(std::uint64_t p) { return reinterpret_cast<const char*>(p); }

// The call behind a notification; the strings are read in place, since the child stopped in
// the call is this very process.
FsCall Describe(const seccomp_data& d) {
  const auto* a = d.args;
  switch (d.nr) {
#ifdef SYS_rename
    case SYS_rename: return {true, Str(a[0]), Str(a[1])};
#endif
#ifdef SYS_unlink
    case SYS_unlink: return {false, Str(a[0]), {}};
#endif
#ifdef SYS_rmdir
    case SYS_rmdir: return {false, Str(a[0]), {}};
#endif
    case SYS_unlinkat: return {false, Str(a[1]), {}};
    default: return {true, Str(a[1]), Str(a[3])};  // renameat, renameat2
  }
}

std::vector<sock_filter> Filter() {
  std::vector<int> calls = {SYS_renameat, SYS_renameat2, SYS_unlinkat};
#ifdef SYS_rename
  calls.insert(calls.end(), {SYS_rename, SYS_unlink, SYS_rmdir});
#endif
  std::vector<sock_filter> f = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (int nr : calls) {
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 1));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
  }
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return f;
}

void Supervise(int listener, const FsFault& fault) {
  seccomp_notif_sizes sizes{};
  syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes);
  // The kernel's structures may be larger than this program's headers know.
  std::vector<std::byte> req(std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
  std::vector<std::byte> resp(
      std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
  for (;;) {
    std::fill(req.begin(), req.end(), std::byte{0});
    auto* n = reinterpret_cast<seccomp_notif*>(req.data());
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, n) != 0) {
      if (errno == EINTR || errno == ENOENT) continue;
      return;
    }
    const int err = fault(Describe(n->data));
    std::fill(resp.begin(), resp.end(), std::byte{0});
    auto* r = reinterpret_cast<seccomp_notif_resp*>(resp.data());
    r->id = n->id;
    if (err != 0) {
      r->error = -err;
    } else {
      r->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    }
    ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, r);
  }
}

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

[[noreturn]] void Child(int out, const std::function<std::string()>& body, const FsFault& fault) {
  if (kArch == 0) {
    WriteAll(out, "no seccomp filter for this processor");
    _exit(kUnsupported);
  }
  // The supervisor starts before the filter, which binds only the thread installing it.
  std::promise<int> listener;
  std::thread([&fault, fd = listener.get_future()]() mutable { Supervise(fd.get(), fault); })
      .detach();
  const auto filter = Filter();
  const sock_fprog prog{static_cast<unsigned short>(filter.size()),
                        const_cast<sock_filter*>(filter.data())};
  const int fd = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
                     ? static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                                                SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog))
                     : -1;
  if (fd < 0) {
    WriteAll(out, std::string("seccomp user notification unavailable: ") + std::strerror(errno));
    _exit(kUnsupported);
  }
  listener.set_value(fd);
  WriteAll(out, body());
  // No exit handlers: the child leaves the test program's state to the parent.
  _exit(0);
}

bool WriteProcFile(const char* path, std::string_view text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// A mount namespace of this process's own. Root without the right to make one (a container
// that withholds it) may still make a user namespace, in which it holds that right, and in
// which it stays root over the same files.
bool OwnMountNamespace() {
  if (unshare(CLONE_NEWNS) == 0) return true;
  return unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 &&
         WriteProcFile("/proc/self/uid_map", "0 0 1") &&
         WriteProcFile("/proc/self/setgroups", "deny") &&
         WriteProcFile("/proc/self/gid_map", "0 0 1");
}

[[noreturn]] void ReadOnlyChild(int out, const std::filesystem::path& dir,
                                const std::function<std::string()>& body) {
  const char* d = dir.c_str();
  if (geteuid() == 0) {
    // Private first, so that not even the bind mount propagates to the parent's namespace.
    const bool mounted = OwnMountNamespace() &&
                         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                         mount(d, d, nullptr, MS_BIND, nullptr) == 0 &&
                         mount(nullptr, d, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    if (!mounted) {
      WriteAll(out, std::string("no read-only mount for root here: ") + std::strerror(errno));
      _exit(kUnsupported);
    }
  } else if (chmod(d, 0500) != 0) {
    WriteAll(out, std::string("chmod: ") + std::strerror(errno));
    _exit(kUnsupported);
  }
  WriteAll(out, body());
  _exit(0);
}

// Runs `child` (which must end with _exit) in a forked process and collects what it wrote.
FaultRun Fork(const std::function<void(int out)>& child) {
  int fds[2];
  if (pipe(fds) != 0) return {FaultRun::crashed, "pipe failed"};
  const pid_t pid = fork();
  if (pid < 0) return {FaultRun::crashed, "fork failed"};
  if (pid == 0) {
    close(fds[0]);
    child(fds[1]);
    _exit(1);
  }
  close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {FaultRun::done, text};
  if (WIFEXITED(status) && WEXITSTATUS(status) == kUnsupported) {
    return {FaultRun::unsupported, text};
  }
  return {FaultRun::crashed, "child ended with status " + std::to_string(status) + ": " + text};
}

}  // namespace

FaultRun RunWithFsFaults(const std::function<std::string()>& body, const FsFault& fault) {
  return Fork([&](int out) { Child(out, body, fault); });
}

FaultRun RunWithReadOnlyDir(const std::filesystem::path& dir,
                            const std::function<std::string()>& body) {
  FaultRun run = Fork([&](int out) { ReadOnlyChild(out, dir, body); });
  std::error_code ignored;
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ignored);
  return run;
}

}  // namespace mvtest
