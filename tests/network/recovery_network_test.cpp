// What the client does by itself when the path to its service misbehaves: a carrier that the
// network drops without a word, a laptop's sleep, a service that restarts on new ports. Each
// test measures how long the client took to carry a tunnelled request again.
#include "lab_world.hpp"
#include "network_test.hpp"
#include "support/temp_dir.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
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
    w.Curl("--max-time 120 --limit-rate 500k -o /dev/null " + SocksCurl("http://www.youtube.com/bytes/67108864"),
           &status);
    return status;
  });
  const auto started = Clock::now();
  while (w.StreamsTo("www.youtube.com:80") < 2 && Clock::now() - started < 20s) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(w.StreamsTo("www.youtube.com:80"), 2);
  std::this_thread::sleep_for(1s);  // bytes flowing, not a request on its way

  ASSERT_TRUE(lab_->Blackhole(NetLab::kServerAddr, PortOf(carrier)));
  const auto cut = Clock::now();
  // Nothing is asked of the tunnel before the client has noticed: the carrier must be found
  // dead with nothing sent on it.
  const std::string noticed = "[mux] carrier " + carrier + " ended";
  while (w.ClientOutput().find(noticed) == std::string::npos && Clock::now() - cut < 45s)
    std::this_thread::sleep_for(20ms);
  const long long noticedMs = MsSince(cut);
  const long long firstGoodMs = FirstGoodRequest(w, cut, 60s);
  // Neither connection ends by a limit of its own: curl's is two minutes, the idle one has
  // none. The download first hands on what its buffers held.
  const bool ended = download.wait_until(cut + 45s) == std::future_status::ready;
  const long long downloadEndedMs = MsSince(cut);
  while (idle.closedAfterMs() < 0 && Clock::now() - cut < 45s) std::this_thread::sleep_for(20ms);
  const long long cutAfterMs = std::chrono::duration_cast<std::chrono::milliseconds>(cut - opened).count();
  const long long idleEndedMs = idle.closedAfterMs() < 0 ? -1 : idle.closedAfterMs() - cutAfterMs;
  std::printf("carrier %s cut: noticed after %lld ms, download ended after %lld ms, idle connection after "
              "%lld ms, first good request %lld ms after the cut, via %s\n",
              carrier.c_str(), noticedMs, ended ? downloadEndedMs : -1, idleEndedMs, firstGoodMs,
              w.ActiveCarrier().c_str());

  EXPECT_LE(noticedMs, 30000) << "the client said nothing of the carrier's end";
  ASSERT_TRUE(ended) << "the download hangs on the dead carrier";
  const int status = download.get();
  EXPECT_NE(status, 0) << "a cut download reported as complete";
  EXPECT_NE(status, 28) << "curl gave up by its own time limit";
  EXPECT_GE(idleEndedMs, 0) << "the idle connection stays open on the dead carrier";
  EXPECT_LE(idleEndedMs, 30000);
  EXPECT_GE(firstGoodMs, 0);
  EXPECT_LE(firstGoodMs, 35000);
  EXPECT_NE(w.ActiveCarrier(), carrier);
}

// The service killed mid-download (no goodbye on any connection) and started again, its
// proxy listeners on new ports: the download ends with an error, and the client finds its
// way to the service again by itself, first over whatever answers (meek, whose entries name
// the fronts), then back on a listener at its new port. How long each took is printed; the
// bounds are loose. The client's waits before it leaves meek are cut to seconds.
TEST_F(RecoveryNetworkTest, AServiceKilledAndRestartedOnNewPortsIsFoundAgain) {
  LabWorld w(*lab_);
  ASSERT_TRUE(w.StartClient({{"MV_TEST_MEEK_RETRY", "2000,8000"}})) << w.why();
  ASSERT_TRUE(w.WaitConnected()) << w.why();
  const std::string carrier = w.ActiveCarrier();
  const auto listenersBefore = w.proxyListeners();

  auto download = std::async(std::launch::async, [&w] {
    int status = -1;
    w.Curl("--max-time 120 --limit-rate 1M -o /dev/null " + SocksCurl("http://www.youtube.com/bytes/134217728"),
           &status);
    return status;
  });
  const auto started = Clock::now();
  while (w.StreamsTo("www.youtube.com:80") < 1 && Clock::now() - started < 20s) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(w.StreamsTo("www.youtube.com:80"), 1);
  std::this_thread::sleep_for(1s);  // bytes flowing

  const auto killed = Clock::now();
  ASSERT_TRUE(w.RestartService()) << w.why();
  const long long restartMs = MsSince(killed);
  for (const auto& p : w.proxyListeners()) {
    EXPECT_EQ(std::count(listenersBefore.begin(), listenersBefore.end(), p), 0) << p << " again";
  }
  // It first hands on what the buffers on its way held: a few MB, at the reader's pace.
  ASSERT_EQ(download.wait_for(45s), std::future_status::ready) << "the download hangs on the killed service";
  EXPECT_NE(download.get(), 0) << "a cut download reported as complete";
  const auto ready = Clock::now();
  const long long firstGoodMs = FirstGoodRequest(w, ready, 120s);
  const std::string firstVia = w.ActiveCarrier();
  const auto& now = w.proxyListeners();
  const auto onNewListener = [&] {
    return std::count(now.begin(), now.end(), w.ActiveCarrier()) > 0;
  };
  while (!onNewListener() && Clock::now() - ready < 120s) std::this_thread::sleep_for(100ms);
  const long long backMs = onNewListener() ? MsSince(ready) : -1;
  const bool answers = TunnelAnswers(w);
  std::printf("service killed, ready again after %lld ms (listeners on %s); first good tunnelled request "
              "%lld ms after it, via %s (before: %s); on %s after %lld ms\n",
              restartMs, now.empty() ? "?" : now[0].c_str(), firstGoodMs, firstVia.c_str(), carrier.c_str(),
              w.ActiveCarrier().c_str(), backMs);
  EXPECT_GE(firstGoodMs, 0) << "no tunnelled request succeeds after the restart";
  EXPECT_GE(backMs, 0) << "the client never found the listeners' new ports";
  EXPECT_TRUE(answers);
}

// A laptop's sleep: the client stopped while its tunnel stands, the service dropping the
// carrier meanwhile (its sockets to the client destroyed, their resets lost on the way, as
// with a machine that is off the network), then the client goes on. The first tunnelled
// request afterwards already works. The stop is 30 s rather than a night's: longer than the
// carrier's liveness limit is what matters, and beyond it nothing changes.
TEST_F(RecoveryNetworkTest, AfterASleepTheFirstTunnelledRequestWorks) {
  LabWorld w(*lab_);
  ASSERT_TRUE(w.StartClient()) << w.why();
  ASSERT_TRUE(w.WaitConnected()) << w.why();
  ASSERT_TRUE(TunnelAnswers(w));
  const std::string carrier = w.ActiveCarrier();
  const int port = PortOf(carrier);

  w.SignalClient(SIGSTOP);
  ASSERT_TRUE(lab_->Blackhole(NetLab::kServerAddr, port));
  int status = -1;
  lab_->Shell(NetLab::Host::server,
              "ss -K -t src " + std::string(NetLab::kServerAddr) + " sport = :" + std::to_string(port) +
                  " dst " + NetLab::kClientAddr,
              &status);
  ASSERT_EQ(status, 0) << "cannot destroy the service's sockets";
  const std::string left = lab_->Shell(NetLab::Host::server, "ss -Htn state established sport = :" + std::to_string(port));
  ASSERT_EQ(left, "") << "the service's end of the carrier is still there";
  std::this_thread::sleep_for(30s);  // the sleep itself
  ASSERT_TRUE(lab_->Restore());
  w.SignalClient(SIGCONT);
  const auto woke = Clock::now();

  const bool firstWorked = TunnelAnswers(w);
  const long long firstGoodMs = firstWorked ? MsSince(woke) : FirstGoodRequest(w, woke, 30s);
  std::printf("after the sleep: first request %s; first good one %lld ms after waking, via %s (before: %s)\n",
              firstWorked ? "worked" : "failed", firstGoodMs, w.ActiveCarrier().c_str(), carrier.c_str());
  EXPECT_TRUE(firstWorked) << "the first request after the sleep went to the dropped carrier";
  EXPECT_NE(w.ClientOutput().find("[mux] carrier " + carrier + " ended"), std::string::npos)
      << "the client said nothing of the carrier's end";
  EXPECT_GE(firstGoodMs, 0);
  EXPECT_LE(firstGoodMs, 10000);
}

// A far service on a lossy path: 200 ms round trips, 1 % of the packets lost each way.
class LossyLinkNetworkTest : public NetworkTest {
 protected:
  NetLab::Options Link() const override { return {100, 10}; }
};

TEST_F(LossyLinkNetworkTest, ALongDownloadAndAPageLoadComplete) {
  LabWorld w(*lab_);
  ASSERT_TRUE(w.StartClient()) << w.why();
  ASSERT_TRUE(w.WaitConnected()) << w.why();
  ASSERT_TRUE(lab_->SetLoss(1));

  constexpr std::size_t kBytes = 16 << 20;
  auto start = Clock::now();
  int status = -1;
  const std::string body =
      w.Curl("--max-time 240 " + SocksCurl("http://www.youtube.com/bytes/" + std::to_string(kBytes)), &status);
  const long long downloadMs = MsSince(start);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(IsOriginPattern(body, kBytes)) << body.size() << " bytes";

  // A page: 40 objects of 20 KiB, at most 6 connections at a time, as a browser fetches them.
  constexpr std::size_t kObject = 20 << 10;
  constexpr int kObjects = 40;
  TempDir dir;
  start = Clock::now();
  w.Curl("--max-time 120 --parallel --parallel-max 6 -o '" + (dir.path / "object#1").string() + "' " +
             SocksCurl("'http://www.youtube.com/bytes/" + std::to_string(kObject) + "?n=[1-" +
                       std::to_string(kObjects) + "]'"),
         &status);
  const long long pageMs = MsSince(start);
  EXPECT_EQ(status, 0);
  int whole = 0;
  for (int i = 1; i <= kObjects; ++i) {
    std::ifstream in(dir.path / ("object" + std::to_string(i)), std::ios::binary);
    const std::string object{std::istreambuf_iterator<char>(in), {}};
    whole += IsOriginPattern(object, kObject) ? 1 : 0;
  }
  EXPECT_EQ(whole, kObjects);
  std::printf("200 ms, 1%% loss: %zu bytes in %lld ms (%.2f MB/s); %d of %d objects in %lld ms\n",
              body.size(), downloadMs, downloadMs ? kBytes / 1000.0 / static_cast<double>(downloadMs) : 0.0,
              whole, kObjects, pageMs);
}

}  // namespace
}  // namespace mvtest::network
