// A download whose reader pauses (a paused video) beside fresh requests on the same tunnel,
// across the delayed link.
#include "lab_world.hpp"
#include "network_test.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace mvtest::network {
namespace {

using namespace std::chrono_literals;

using StallNetworkTest = NetworkTest;

TEST_F(StallNetworkTest, AFreshRequestBesideAPausedReaderTakesAboutOneExchange) {
  LabWorld w(*lab_);
  ASSERT_TRUE(w.StartClient()) << w.why();
  ASSERT_TRUE(w.WaitConnected()) << w.why();
  const double rttMs = lab_->Ping(NetLab::Host::client, NetLab::kServerAddr, 5).MedianMs();
  const std::string socks = "--socks5-hostname " + std::string(LabWorld::kSocksProxy);
  // curl's own total: the SOCKS request's answer, then the HTTP exchange, each a round trip.
  auto fresh = [&](int* status) {
    const std::string out = w.Curl("--max-time 10 -o /dev/null -w '%{time_total}' " + socks +
                                       " http://www.youtube.com/bytes/1000",
                                   status);
    return std::strtod(out.c_str(), nullptr) * 1000;
  };
  int status = -1;
  const double aloneMs = fresh(&status);
  ASSERT_EQ(status, 0);

  // A download read at 1 KiB/s: the service sends far faster, so once the local sockets
  // are full its stream's pipe fills (the client logs that) and stays full.
  const std::string pid = lab_->Shell(
      NetLab::Host::client, "HOME=/nonexistent curl -s --limit-rate 1k -o /dev/null " + socks +
                                " http://www.youtube.com/bytes/268435456 </dev/null >/dev/null 2>&1 & echo $!");
  ASSERT_FALSE(pid.empty());
  bool full = false;
  for (int i = 0; i < 600 && !full; ++i) {
    full = w.ClientOutput().find("buffer too large") != std::string::npos;
    if (!full) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(full) << "the paused download never filled its pipe";

  const double besideMs = fresh(&status);
  const bool reset = w.ClientOutput().find("[mux] stream") != std::string::npos;
  std::printf("round trip %.1f ms; a fresh request alone %.1f ms, beside the paused reader %.1f ms"
              " (%.2f round trips; the paused stream %s)\n",
              rttMs, aloneMs, besideMs, besideMs / rttMs, reset ? "was reset by then" : "still open");
  lab_->Shell(NetLab::Host::client, "kill " + pid);
  EXPECT_EQ(status, 0);
  EXPECT_LT(besideMs, 4 * rttMs);
}

}  // namespace
}  // namespace mvtest::network
