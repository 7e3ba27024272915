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

// The time from the client's start until a small request through its tunnel is answered:
// curl is tried again while the local proxy does not listen yet; once it does, the request
// waits there for the tunnel.
std::chrono::milliseconds StartToFirstRequest(LabWorld& w) {
  const auto start = std::chrono::steady_clock::now();
  if (!w.StartClient()) return std::chrono::milliseconds::max();
  const auto until = start + 60s;
  for (;;) {
    int status = -1;
    // A listed name: the client sends it through the tunnel, and the service's origin plays it.
    const std::string body = w.Curl("--max-time 30 --socks5-hostname " + std::string(LabWorld::kSocksProxy) +
                                        " http://www.youtube.com/bytes/16",
                                    &status);
    const auto now = std::chrono::steady_clock::now();
    if (status == 0 && IsOriginPattern(body, 16))
      return std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
    if (now >= until) return std::chrono::milliseconds::max();
    std::this_thread::sleep_for(10ms);
  }
}

TEST_F(StartNetworkTest, AWarmStartAnswersItsFirstTunnelledRequestWithinFiveRoundTrips) {
  LabWorld w(*lab_);
  ASSERT_TRUE(w.ok()) << w.why();
  const auto cold = StartToFirstRequest(w);
  ASSERT_NE(cold, std::chrono::milliseconds::max()) << w.ClientOutput();
  ASSERT_TRUE(w.StopClient()) << w.why();

  const auto warm = StartToFirstRequest(w);
  ASSERT_NE(warm, std::chrono::milliseconds::max()) << w.ClientOutput();
  const double coldRtts = static_cast<double>(cold.count()) / kRttMs;
  const double warmRtts = static_cast<double>(warm.count()) / kRttMs;
  std::printf("start to first tunnelled request at %d ms: cold %lld ms (%.1f RTT), warm %lld ms (%.1f RTT)\n",
              kRttMs, static_cast<long long>(cold.count()), coldRtts,
              static_cast<long long>(warm.count()), warmRtts);
  // Five round trips, and one more for the client's own start and curl's.
  EXPECT_LT(warmRtts, 6.0) << w.ClientOutput();
}

}  // namespace
}  // namespace mvtest::network
