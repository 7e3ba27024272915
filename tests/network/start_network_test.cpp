// How long a start takes across a slow link, counted in its round trips: a client that has
// run before (its device and its proxy list stored) has its first tunnelled request answered
// within a few of them.
#include "lab_world.hpp"
#include "network_test.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace mvtest::network {
namespace {

using namespace std::chrono_literals;

class StartNetworkTest : public NetworkTest {
 protected:
  static constexpr int kRttMs = 200;
  NetLab::Options Link() const override { return {kRttMs / 2, 2}; }
};

// A start's times: from the client's launch, and from the first moment its local proxy
// took the request (the attempt of curl that succeeded; the ones before it were refused),
// which leaves out the program's own start-up, not a round trip of the link.
struct StartTimes {
  std::chrono::milliseconds fromLaunch{-1}, fromListening{-1};
};

// Tries curl through the tunnel again while the local proxy does not listen yet; once it
// does, the request waits there for the tunnel.
StartTimes StartToFirstRequest(LabWorld& w) {
  using Clock = std::chrono::steady_clock;
  const auto launch = Clock::now();
  if (!w.StartClient()) return {};
  const auto until = launch + 60s;
  for (;;) {
    const auto attempt = Clock::now();
    int status = -1;
    // A listed name: the client sends it through the tunnel, and the service's origin plays it.
    const std::string body = w.Curl("--max-time 30 --socks5-hostname " + std::string(LabWorld::kSocksProxy) +
                                        " http://www.youtube.com/bytes/16",
                                    &status);
    const auto now = Clock::now();
    if (status == 0 && IsOriginPattern(body, 16)) {
      using std::chrono::duration_cast;
      return {duration_cast<std::chrono::milliseconds>(now - launch),
              duration_cast<std::chrono::milliseconds>(now - attempt)};
    }
    if (now >= until) return {};
    std::this_thread::sleep_for(10ms);
  }
}

double Rtts(std::chrono::milliseconds t, int rttMs) { return static_cast<double>(t.count()) / rttMs; }

TEST_F(StartNetworkTest, AWarmStartAnswersItsFirstTunnelledRequestWithinFiveRoundTrips) {
  LabWorld w(*lab_);
  ASSERT_TRUE(w.ok()) << w.why();
  const auto cold = StartToFirstRequest(w);
  ASSERT_GE(cold.fromLaunch.count(), 0) << w.ClientOutput();
  ASSERT_TRUE(w.StopClient()) << w.why();

  const auto warm = StartToFirstRequest(w);
  ASSERT_GE(warm.fromLaunch.count(), 0) << w.ClientOutput();
  std::printf("start to first tunnelled request at %d ms, from launch (from listening): "
              "cold %lld ms = %.1f RTT (%.1f RTT), warm %lld ms = %.1f RTT (%.1f RTT)\n",
              kRttMs, static_cast<long long>(cold.fromLaunch.count()), Rtts(cold.fromLaunch, kRttMs),
              Rtts(cold.fromListening, kRttMs), static_cast<long long>(warm.fromLaunch.count()),
              Rtts(warm.fromLaunch, kRttMs), Rtts(warm.fromListening, kRttMs));
  // Five round trips, and a margin for a busy machine's scheduling.
  EXPECT_LT(Rtts(warm.fromListening, kRttMs), 6.0) << w.ClientOutput();
}

}  // namespace
}  // namespace mvtest::network
