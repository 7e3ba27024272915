#include "network_test.hpp"

namespace mvtest::network {

namespace {

// What a busy machine may add to a round trip: the delaying runs in user space, on CPUs that
// the other tests share.
constexpr double kBusySlackMs = 100;

}  // namespace

void NetworkTest::SetUp() {
  const NetLab::Options link = Link();
  lab_ = std::make_unique<NetLab>(link);
  if (lab_->unavailable()) GTEST_SKIP() << lab_->why();
  ASSERT_TRUE(lab_->ok()) << lab_->why();
  const PingStats rtt = lab_->Ping(NetLab::Host::client, NetLab::kServerAddr, 10);
  RecordProperty("rtt_ms", testing::PrintToString(rtt.rttMs));
  std::printf("round trip over the lab's link: min %.1f, median %.1f, max %.1f ms (%d of %d)\n",
              rtt.MinMs(), rtt.MedianMs(), rtt.MaxMs(), rtt.received(), rtt.sent);
  ASSERT_EQ(rtt.received(), rtt.sent);
  // Each direction takes the delay, give or take the jitter; ping rounds to a tenth of a ms.
  EXPECT_GE(rtt.MinMs(), 2.0 * (link.delayMs - link.jitterMs) - 0.5);
  EXPECT_LE(rtt.MedianMs(), 2.0 * (link.delayMs + link.jitterMs) + kBusySlackMs);
}

}  // namespace mvtest::network
