// The client and the service on two hosts of the lab, across its delayed link: a download
// through the tunnel, and a cut of the carrier the client uses.
#include "lab_world.hpp"
#include "network_test.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace mvtest::network {
namespace {

using namespace std::chrono_literals;

using TunnelNetworkTest = NetworkTest;

TEST_F(TunnelNetworkTest, ADownloadThroughTheTunnelAcrossTheDelayedLinkIsByteExact) {
  LabWorld w(*lab_);
  ASSERT_TRUE(w.StartClient()) << w.why();
  ASSERT_TRUE(w.WaitConnected()) << w.why();
  constexpr std::size_t kBytes = 4 << 20;
  const auto start = std::chrono::steady_clock::now();
  int status = -1;
  // A listed name: the client sends it through the tunnel, and the service's origin plays it.
  const std::string body = w.Curl("--max-time 60 --socks5-hostname " + std::string(LabWorld::kSocksProxy) +
                                      " http://www.youtube.com/bytes/" + std::to_string(kBytes),
                                  &status);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("%zu bytes through the tunnel via %s in %lld ms\n", body.size(), w.ActiveCarrier().c_str(),
              static_cast<long long>(ms.count()));
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(IsOriginPattern(body, kBytes)) << body.size() << " bytes";
  EXPECT_EQ(w.StreamsTo("www.youtube.com:80"), 1);
}

TEST_F(TunnelNetworkTest, ACutOfTheActiveCarriersPortSilencesItUntilRestored) {
  LabWorld w(*lab_);
  ASSERT_TRUE(w.StartClient()) << w.why();
  ASSERT_TRUE(w.WaitConnected()) << w.why();
  const std::string carrier = w.ActiveCarrier();
  ASSERT_EQ(carrier.rfind(std::string(NetLab::kServerAddr) + ":", 0), 0u) << carrier;
  const int port = PortOf(carrier);
  // Another listener on the same host stays reachable: the cut takes one address and port.
  std::string other;
  for (const auto& p : w.proxyListeners()) {
    if (p != carrier) other = p;
  }
  ASSERT_FALSE(other.empty()) << "one proxy listener only";
  const auto client = NetLab::Host::client;
  // An answer takes one round trip; a silent port gives none however long one waits.
  EXPECT_EQ(lab_->Connect(client, NetLab::kServerAddr, port, 10s), ConnectOutcome::connected);

  ASSERT_TRUE(lab_->Blackhole(NetLab::kServerAddr, port));
  EXPECT_EQ(lab_->Connect(client, NetLab::kServerAddr, port, 1s), ConnectOutcome::no_answer);
  EXPECT_EQ(lab_->Connect(client, NetLab::kServerAddr, PortOf(other), 10s), ConnectOutcome::connected);

  ASSERT_TRUE(lab_->Restore());
  EXPECT_EQ(lab_->Connect(client, NetLab::kServerAddr, port, 10s), ConnectOutcome::connected);
}

// Meek through the fronts, when no listener answers: its entries must name fronts that a
// client on another host reaches.
TEST_F(TunnelNetworkTest, MeekCarriesTheTunnelWhenEveryListenerIsCutFromTheStart) {
  LabWorld w(*lab_);
  ASSERT_TRUE(w.ok()) << w.why();
  for (const auto& p : w.proxyListeners()) ASSERT_TRUE(lab_->Blackhole(NetLab::kServerAddr, PortOf(p)));
  ASSERT_TRUE(w.StartClient()) << w.why();
  ASSERT_TRUE(w.WaitConnected()) << w.why();
  EXPECT_EQ(w.ActiveCarrier(), "meek.moravel.test");
  constexpr std::size_t kBytes = 1 << 20;
  const auto start = std::chrono::steady_clock::now();
  int status = -1;
  const std::string body = w.Curl("--max-time 60 --socks5-hostname " + std::string(LabWorld::kSocksProxy) +
                                      " http://www.youtube.com/bytes/" + std::to_string(kBytes),
                                  &status);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("%zu bytes through meek in %lld ms\n", body.size(), static_cast<long long>(ms.count()));
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(IsOriginPattern(body, kBytes)) << body.size() << " bytes";
}

// A meek download is not held to one poll per round trip: at the lab's 100 ms, 64 KiB a
// poll gave about 0.3 MB/s, the service's streamed answers give several times the bound.
TEST_F(TunnelNetworkTest, MeekDownloadsAtTheSpeedOfTheLink) {
  LabWorld w(*lab_);
  ASSERT_TRUE(w.ok()) << w.why();
  for (const auto& p : w.proxyListeners()) ASSERT_TRUE(lab_->Blackhole(NetLab::kServerAddr, PortOf(p)));
  ASSERT_TRUE(w.StartClient()) << w.why();
  ASSERT_TRUE(w.WaitConnected()) << w.why();
  ASSERT_EQ(w.ActiveCarrier(), "meek.moravel.test");
  constexpr std::size_t kBytes = 4 << 20;
  const auto start = std::chrono::steady_clock::now();
  int status = -1;
  const std::string body = w.Curl("--max-time 60 --socks5-hostname " + std::string(LabWorld::kSocksProxy) +
                                      " http://www.youtube.com/bytes/" + std::to_string(kBytes),
                                  &status);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  const double mbPerSecond = static_cast<double>(body.size()) / 1e6 / took.count();
  std::printf("%zu bytes through meek in %.2f s: %.2f MB/s\n", body.size(), took.count(), mbPerSecond);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(IsOriginPattern(body, kBytes)) << body.size() << " bytes";
  EXPECT_GT(mbPerSecond, 1.5);
}

}  // namespace
}  // namespace mvtest::network
