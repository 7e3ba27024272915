// The client and the reference service as real processes in the network lab: the service on
// the server host's address (its fronts, its proxy listeners, and its origin, which plays every
// destination), the client on the client host with an archive whose config.json names those
// fronts. Both are torn down (killed if need be) when the world goes away.
#pragma once

#include "support/child.hpp"
#include "support/netlab.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mvtest::network {

// What the origin's /bytes/N serves: byte i is i mod 251.
bool IsOriginPattern(const std::string& body, std::size_t n);
// The port of "host:port".
int PortOf(const std::string& addr);

class LabWorld {
 public:
  // The client's local proxies, on the client host's own loopback: nothing else listens in
  // its namespace.
  static constexpr const char* kHttpProxy = "127.0.0.1:19180";
  static constexpr const char* kSocksProxy = "127.0.0.1:19181";

  // Starts the service on the server host and waits for its ready line. Check ok() and why()
  // afterwards.
  explicit LabWorld(NetLab& lab);
  ~LabWorld();

  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  // The proxy listeners' addresses (regular, then backup), from the service's ready line.
  const std::vector<std::string>& proxyListeners() const { return proxies_; }
  // The service's fronts ("198.18.0.2:PORT"), in the order the client's configuration names them.
  const std::vector<std::string>& fronts() const { return fronts_; }
  // The CA that issued the fronts' certificates, as PEM.
  std::string FrontCaPem() const;
  // The client's web UI ("http://127.0.0.1:PORT/PREFIX/") once it has logged it; else empty.
  std::string WebUiBase();

  // Ends the service (its ports then answer with a reset, as a host whose service is down),
  // and starts it again on the same fronts with the same state; the proxy listeners get new
  // ports, which the control server's list names.
  bool StopService();
  bool StartServiceAgain();

  // Starts the client on the client host, its archive naming the service's fronts; `env`
  // is added to its environment. Each start has the same home: a start after StopClient
  // finds what the last run stored.
  bool StartClient(std::map<std::string, std::string> env = {});
  // The client's status as its web UI's status/json gives it (curl on the client host);
  // empty until the client has logged the web UI's address.
  std::string StatusJson();
  // The client's log so far.
  std::string ClientOutput();
  // Waits until the client has finished its start-up, then until it has a tunnel.
  bool WaitConnected(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // The address of the proxy whose tunnel the client established last; empty before one.
  std::string ActiveCarrier();
  // Runs curl on the client host with `args`: its standard output, its exit status.
  std::string Curl(const std::string& args, int* status = nullptr) const;
  // How often the service logged a tunnel stream to `target` ("www.youtube.com:80").
  int StreamsTo(const std::string& target);
  // Ends the client as a user's logout does (SIGTERM) and waits for it: whether it ended
  // with status 0.
  bool StopClient();
  // Sends `signo` to the client (SIGSTOP and SIGCONT for a laptop's sleep).
  void SignalClient(int signo);
  // Kills the service (SIGKILL: no goodbye to anyone) and starts it again with its state and
  // its fronts; its proxy listeners come up on new ports.
  bool RestartService();

 private:
  // With `fronts` (addresses) or, when empty, ports the kernel chooses.
  bool startService(const std::vector<std::string>& fronts = {});
  // Reads both programs' output while the test waits on something else (curl, a probe, a
  // fault): a program whose output pipe is full stops at its next log line.
  void readOutputs(std::stop_token stop);

  NetLab& lab_;
  TempDir dir_;
  std::unique_ptr<Child> service_;
  std::unique_ptr<Child> client_;
  std::vector<std::string> fronts_, proxies_;
  std::string why_;
  std::mutex children_;  // held for every use of service_ and client_ once the reader runs
  std::jthread reader_;
};

}  // namespace mvtest::network
