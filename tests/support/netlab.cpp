#include "support/netlab.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "support/posix_regex.hpp"
#include "test_paths.hpp"

namespace mvtest {

namespace {

// The script's status when network namespaces cannot be made here.
constexpr int kUnavailable = 77;

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs `cmd` with sh: its standard output, and its exit status (-1 when it did not exit).
std::string Capture(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return out;
  }
  std::array<char, 65536> buf{};
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  const int rc = pclose(p);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// Child runs programs by path; ip lives in an sbin directory that a test's PATH may lack.
std::string IpProgram() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "ip";
}

// A name no other lab has: this process's id, and a count for the labs it makes one after
// another. The script removes a lab whose owner has ended.
std::string NewLabName() {
  static std::atomic<int> made{0};
  return "mvt" + std::to_string(getpid()) + "x" + std::to_string(made++ % 1000);
}

}  // namespace

const char* ToString(ConnectOutcome o) {
  switch (o) {
    case ConnectOutcome::connected: return "connected";
    case ConnectOutcome::refused: return "refused";
    case ConnectOutcome::no_answer: return "no answer";
    case ConnectOutcome::failed: return "failed";
  }
  return "?";
}

double PingStats::MinMs() const {
  return rttMs.empty() ? 0 : *std::min_element(rttMs.begin(), rttMs.end());
}

double PingStats::MaxMs() const {
  return rttMs.empty() ? 0 : *std::max_element(rttMs.begin(), rttMs.end());
}

double PingStats::MedianMs() const {
  if (rttMs.empty()) return 0;
  std::vector<double> sorted = rttMs;
  std::sort(sorted.begin(), sorted.end());
  return sorted[sorted.size() / 2];
}

NetLab::NetLab(Options options) : opt_(options), name_(NewLabName()) {
  std::string out;
  const int rc = script("up --delay " + std::to_string(opt_.delayMs) + " --jitter " +
                            std::to_string(opt_.jitterMs) + " --owner " + std::to_string(getpid()),
                        &out);
  up_ = rc == 0;
  unavailable_ = rc == kUnavailable;
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  // The script says in one line why namespaces cannot be made.
  if (!up_) why_ = unavailable_ ? out : "network lab " + name_ + ": " + out;
}

NetLab::~NetLab() {
  if (!up_) return;
  std::string out;
  if (script("down", &out) != 0) ADD_FAILURE() << "network lab " << name_ << " not removed: " << out;
}

int NetLab::script(const std::string& args, std::string* output) const {
  int status = -1;
  std::string out = Capture(Quote(std::string(MV_SOURCE_DIR) + "/scripts/netlab.sh") + " -n " +
                                name_ + " " + args + " 2>&1",
                            &status);
  if (output) *output = std::move(out);
  return status;
}

std::string NetLab::ns(Host h) const { return name_ + (h == Host::client ? "-c" : "-s"); }

std::vector<std::string> NetLab::In(Host h, std::vector<std::string> argv) const {
  std::vector<std::string> out{IpProgram(), "netns", "exec", ns(h)};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::string NetLab::Shell(Host h, const std::string& cmd, int* status) const {
  return Capture(Quote(IpProgram()) + " netns exec " + ns(h) + " sh -c " + Quote(cmd), status);
}

std::thread NetLab::StartIn(Host h, std::function<void()> f) const {
  return std::thread([path = "/run/netns/" + ns(h), f = std::move(f)] {
    // A network namespace is a thread's own: entering it moves no other thread.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    const int err = errno;
    if (fd >= 0) close(fd);
    if (!entered) {
      ADD_FAILURE() << "cannot enter " << path << ": " << std::strerror(err);
      return;
    }
    f();
  });
}

bool NetLab::Blackhole(const std::string& addr, int port) {
  std::string out;
  const bool done = script("cut " + Quote(addr) + " " + std::to_string(port), &out) == 0;
  if (!done) ADD_FAILURE() << out;
  return done;
}

bool NetLab::Restore() {
  std::string out;
  const bool done = script("restore", &out) == 0;
  if (!done) ADD_FAILURE() << out;
  return done;
}

bool NetLab::SetLoss(int percent) {
  std::string out;
  const bool done = script("loss " + std::to_string(percent), &out) == 0;
  if (!done) ADD_FAILURE() << out;
  return done;
}

PingStats NetLab::Ping(Host from, const std::string& to, int count,
                       std::chrono::milliseconds interval) const {
  PingStats stats;
  stats.sent = count;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f", static_cast<double>(interval.count()) / 1000);
  // -W: a reply later than this counts as lost, also for the last request.
  const std::string out = Shell(from, "ping -n -c " + std::to_string(count) + " -i " + seconds +
                                          " -W 3 " + Quote(to));
  for (const auto& m : mv::test::ReSearchAll(out, "time=([0-9.]+) ms"))
    stats.rttMs.push_back(std::strtod(m[1].c_str(), nullptr));
  return stats;
}

ConnectOutcome NetLab::Connect(Host from, const std::string& addr, int port,
                               std::chrono::milliseconds limit) const {
  ConnectOutcome outcome = ConnectOutcome::failed;
  std::thread t = StartIn(from, [&] {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, addr.c_str(), &to.sin_addr) != 1) return;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      outcome = ConnectOutcome::connected;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      const int ready = poll(&p, 1, static_cast<int>(limit.count()));
      int err = 0;
      socklen_t len = sizeof err;
      if (ready == 0) {
        outcome = ConnectOutcome::no_answer;
      } else if (ready > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0) {
        outcome = err == 0              ? ConnectOutcome::connected
                  : err == ECONNREFUSED ? ConnectOutcome::refused
                                        : ConnectOutcome::failed;
      }
    } else if (errno == ECONNREFUSED) {
      outcome = ConnectOutcome::refused;
    }
    close(fd);
  });
  t.join();
  return outcome;
}

bool NetLab::MakeDeployment(const std::filesystem::path& out, std::string* why) const {
  std::string log;
  const bool made =
      script("deployment " + Quote(out.string()) + " " + Quote(MV_TEST_DEPLOYMENT_DIR), &log) == 0;
  if (!made && why) *why = "cannot make the lab's deployment: " + log;
  return made;
}

}  // namespace mvtest
