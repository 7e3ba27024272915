// The cost of a new connection through the tunnel on a far path: a fresh SOCKS5 connection's
// first byte comes after one round trip, the SOCKS reply not waited for across the link.
#include "lab_world.hpp"
#include "network_test.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace mvtest::network {
namespace {

class FirstByteNetworkTest : public NetworkTest {
 protected:
  // 150 ms round trips: one round trip more per connection stands out of the busy machine's
  // noise.
  NetLab::Options Link() const override { return {75, 5}; }
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

TEST_F(FirstByteNetworkTest, AFreshSocksConnectionGetsItsFirstByteInAboutOneRoundTrip) {
  LabWorld w(*lab_);
  ASSERT_TRUE(w.StartClient()) << w.why();
  ASSERT_TRUE(w.WaitConnected()) << w.why();
  const PingStats rtt = lab_->Ping(NetLab::Host::client, NetLab::kServerAddr, 5);
  ASSERT_EQ(rtt.received(), rtt.sent);
  const double rttMs = rtt.MedianMs();

  // curl's time to the first byte, from its start: the local SOCKS5 handshake, the request,
  // the response's first byte. A listed name, so through the tunnel, each time a new connection.
  const std::string cmd = "--max-time 20 -o /dev/null -w '%{time_starttransfer}' --socks5-hostname " +
                          std::string(LabWorld::kSocksProxy) + " http://www.youtube.com/bytes/100";
  constexpr int kRuns = 7;
  std::vector<double> firstByteMs;
  for (int i = 0; i < kRuns; ++i) {
    int status = -1;
    const std::string seconds = w.Curl(cmd, &status);
    ASSERT_EQ(status, 0) << seconds;
    firstByteMs.push_back(std::atof(seconds.c_str()) * 1000);
  }
  const double median = Median(firstByteMs);
  std::printf("first byte of a fresh tunnelled connection: median %.1f ms over %d, %.2f round trips of %.1f ms\n",
              median, kRuns, median / rttMs, rttMs);
  RecordProperty("first_byte_ms", testing::PrintToString(firstByteMs));
  EXPECT_LT(median, 1.5 * rttMs);
}

}  // namespace
}  // namespace mvtest::network
