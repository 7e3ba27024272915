// The network lab for tests (scripts/netlab.sh, docs/network_lab.md): a client host and a
// server host, network namespaces with addresses of their own, joined through a middle
// namespace that delays the client's link and drops packets on demand. Made for one test and
// removed with the object, whatever the test's outcome; a lab whose test was killed goes at the
// next lab's start. Every lab has a name of its own and uses the same addresses, which exist
// only inside its namespaces, so that tests run side by side.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace mvtest {

struct PingStats {
  int sent = 0;
  std::vector<double> rttMs;  // one per reply, in order

  int received() const { return static_cast<int>(rttMs.size()); }
  double MinMs() const;
  double MedianMs() const;
  double MaxMs() const;
};

// How a TCP connection attempt ended.
enum class ConnectOutcome { connected, refused, no_answer, failed };
const char* ToString(ConnectOutcome o);

class NetLab {
 public:
  enum class Host { client, server };
  static constexpr const char* kClientAddr = "198.18.0.1";
  static constexpr const char* kServerAddr = "198.18.0.2";

  struct Options {
    // Added to each direction of the client's link, so the round trip takes twice that; the
    // jitter varies each packet's delay by up to that much either way.
    int delayMs = 0;
    int jitterMs = 0;
  };

  // Makes the lab; check ok(), and unavailable() when it is not.
  explicit NetLab(Options options);
  ~NetLab();
  NetLab(const NetLab&) = delete;
  NetLab& operator=(const NetLab&) = delete;

  bool ok() const { return up_; }
  // Network namespaces cannot be made here (not root): the test should skip, with why().
  bool unavailable() const { return unavailable_; }
  const std::string& why() const { return why_; }
  const Options& options() const { return opt_; }
  const std::string& name() const { return name_; }

  // `argv` run in host `h`, for a Child.
  std::vector<std::string> In(Host h, std::vector<std::string> argv) const;
  // Runs the shell command `cmd` in host `h`: its standard output, its exit status in `status`.
  std::string Shell(Host h, const std::string& cmd, int* status = nullptr) const;
  // Starts `f` on a thread that has entered host `h`'s network namespace, so that the sockets
  // it makes are the host's; the caller joins it. A thread that cannot enter fails the test
  // and does not run `f`.
  std::thread StartIn(Host h, std::function<void()> f) const;

  // Drops every packet to and from addr:port, silently (no RST), until Restore.
  bool Blackhole(const std::string& addr, int port);
  // Ends every cut.
  bool Restore();
  // Drops `percent` of the client link's packets in each direction; 0 ends the loss.
  bool SetLoss(int percent);

  // `count` echo requests from host `from` to `to`, `interval` apart.
  PingStats Ping(Host from, const std::string& to, int count,
                 std::chrono::milliseconds interval = std::chrono::milliseconds(100)) const;
  // A TCP connection from host `from` to addr:port, given up after `limit`.
  ConnectOutcome Connect(Host from, const std::string& addr, int port,
                         std::chrono::milliseconds limit) const;

  // A deployment directory for a service on the server host: the build's keys and certificates,
  // with front and proxy certificates that also name the server's address.
  bool MakeDeployment(const std::filesystem::path& out, std::string* why) const;

 private:
  // Runs scripts/netlab.sh with the lab's name and `args`; its output, its exit status.
  int script(const std::string& args, std::string* output = nullptr) const;
  std::string ns(Host h) const;

  Options opt_;
  std::string name_;
  bool up_ = false;
  bool unavailable_ = false;
  std::string why_;
};

}  // namespace mvtest
