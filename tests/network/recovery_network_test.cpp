// What the client does by itself when the path to its service misbehaves: a carrier that the
// network drops without a word, a laptop's sleep, a service that restarts on new ports. Each
// test measures how long the client took to carry a tunnelled request again.
#include "lab_world.hpp"
#include "network_test.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

namespace mvtest::network {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

std::string SocksCurl(const std::string& args) {
  return "--socks5-hostname " + std::string(LabWorld::kSocksProxy) + " " + args;
}

// One small tunnelled request, given a few seconds.
bool TunnelAnswers(LabWorld& w) {
  int status = -1;
  const std::string body = w.Curl("--max-time 5 " + SocksCurl("http://www.youtube.com/bytes/1000"), &status);
  return status == 0 && IsOriginPattern(body, 1000);
}

// Tries a tunnelled request until one succeeds or `limit` passes: the time it took from
// `since`, or -1.
long long FirstGoodRequest(LabWorld& w, Clock::time_point since, std::chrono::milliseconds limit) {
  while (Clock::now() - since < limit) {
    if (TunnelAnswers(w)) return MsSince(since);
    std::this_thread::sleep_for(200ms);
  }
  return -1;
}

// A tunnelled connection held open and idle after one answered request, as a browser keeps
// one: `closedAfterMs` tells when (from its start) the client ended it, -1 while open.
class IdleTunnelConnection {
 public:
  explicit IdleTunnelConnection(NetLab& lab) {
    thread_ = lab.StartIn(NetLab::Host::client, [this] { run(); });
  }
  ~IdleTunnelConnection() {
    stop_ = true;
    thread_.join();
  }
  bool answered() const { return answered_; }
  long long closedAfterMs() const { return closedAfterMs_; }

 private:
  void run() {
    const auto start = Clock::now();
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(PortOf(LabWorld::kSocksProxy)));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    // The reads wake up now and then to see whether the test has ended.
    timeval tick{0, 200 * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close(fd);
      return;
    }
    const std::string host = "www.youtube.com";
    std::string hello("\x05\x01\x00", 3);
    std::string request("\x05\x01\x00\x03", 4);
    request += static_cast<char>(host.size());
    request += host;
    request += std::string("\x00\x50", 2);
    request += "GET /bytes/10 HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[4096];
    while (!stop_) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        got.append(buf, static_cast<std::size_t>(n));
        // Method reply (2), SOCKS reply (10), then the answer with its ten bytes.
        if (!answered_ && got.find("\r\n\r\n") != std::string::npos &&
            got.size() >= got.find("\r\n\r\n") + 4 + 10)
          answered_ = true;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      closedAfterMs_ = MsSince(start);
      break;
    }
    close(fd);
  }

  std::atomic<bool> stop_{false};
  std::atomic<bool> answered_{false};
  std::atomic<long long> closedAfterMs_{-1};
  std::thread thread_;
};

using RecoveryNetworkTest = NetworkTest;

// The carrier goes silent both ways while a download runs on it and another connection
// idles: the client gives the carrier up within 30 s (at the product's own liveness
// settings, which are what the user gets), both connections end rather than hang, and a new
// request goes over another proxy within 35 s of the cut.
TEST_F(RecoveryNetworkTest, ACarrierCutMidDownloadIsNoticedAndReplaced) {
  LabWorld w(*lab_);
  ASSERT_TRUE(w.StartClient()) << w.why();
  ASSERT_TRUE(w.WaitConnected()) << w.why();
  const std::string carrier = w.ActiveCarrier();

  const auto opened = Clock::now();
  IdleTunnelConnection idle(*lab_);
  while (!idle.answered() && Clock::now() - opened < 20s) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(idle.answered());

  // Slow enough to run for minutes: it is under way at the cut, whatever the machine.
  auto download = std::async(std::launch::async, [&w] {
    int status = -1;
    w.Curl("--max-time 120 --limit-rate 200k -o /dev/null " + SocksCurl("http://www.youtube.com/bytes/33554432"),
           &status);
    return status;
  });
  const auto started = Clock::now();
  while (w.StreamsTo("www.youtube.com:80") < 2 && Clock::now() - started < 20s) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(w.StreamsTo("www.youtube.com:80"), 2);
  std::this_thread::sleep_for(1s);  // bytes flowing, not a request on its way

  ASSERT_TRUE(lab_->Blackhole(NetLab::kServerAddr, PortOf(carrier)));
  const auto cut = Clock::now();
  // Neither ends by a limit of its own: curl's is two minutes, the idle one has none.
  const bool ended = download.wait_for(45s) == std::future_status::ready;
  const long long downloadEndedMs = MsSince(cut);
  while (idle.closedAfterMs() < 0 && Clock::now() - cut < 45s) std::this_thread::sleep_for(20ms);
  const long long idleEndedMs =
      idle.closedAfterMs() < 0 ? -1 : idle.closedAfterMs() - std::chrono::duration_cast<std::chrono::milliseconds>(cut - opened).count();
  // Asked only now, so that the carrier's end was noticed with nothing sent on it.
  const long long firstGoodMs = FirstGoodRequest(w, cut, 60s);
  std::printf("carrier %s cut: download ended after %lld ms, idle connection after %lld ms, first good "
              "request %lld ms after the cut, via %s\n",
              carrier.c_str(), ended ? downloadEndedMs : -1, idleEndedMs, firstGoodMs, w.ActiveCarrier().c_str());

  ASSERT_TRUE(ended) << "the download hangs on the dead carrier";
  const int status = download.get();
  EXPECT_NE(status, 0) << "a cut download reported as complete";
  EXPECT_NE(status, 28) << "curl gave up by its own time limit";
  EXPECT_LE(downloadEndedMs, 30000);
  EXPECT_GE(idleEndedMs, 0) << "the idle connection stays open on the dead carrier";
  EXPECT_LE(idleEndedMs, 30000);
  EXPECT_GE(firstGoodMs, 0);
  EXPECT_LE(firstGoodMs, 35000);
  EXPECT_NE(w.ActiveCarrier(), carrier);
  EXPECT_NE(w.ClientOutput().find("[mux] carrier " + carrier + " ended"), std::string::npos)
      << "the client said nothing of the carrier's end";
}

}  // namespace
}  // namespace mvtest::network
