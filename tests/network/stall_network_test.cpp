// A download whose reader pauses (a paused video) beside fresh requests on the same tunnel,
// across the delayed link.
#include "lab_world.hpp"
#include "network_test.hpp"
#include "proto/mux_session.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace mvtest::network {
namespace {

using namespace std::chrono_literals;

using StallNetworkTest = NetworkTest;

TEST_F(StallNetworkTest, FreshRequestsBesideAPausedReaderWaitAtMostTheHold) {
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

  // The first request may meet the session held by the paused stream, for at most
  // kMuxStreamHold until that stream is reset; the next one has the tunnel to itself.
  const double firstMs = fresh(&status);
  EXPECT_EQ(status, 0);
  const double besideMs = fresh(&status);
  EXPECT_EQ(status, 0);
  const bool reset = w.ClientOutput().find("[mux] stream") != std::string::npos;
  std::printf("round trip %.1f ms; a fresh request alone %.1f ms; beside the paused reader the"
              " first %.1f ms, the next %.1f ms (%.2f round trips); the paused stream %s\n",
              rttMs, aloneMs, firstMs, besideMs, besideMs / rttMs,
              reset ? "was reset" : "is still open");
  lab_->Shell(NetLab::Host::client, "kill " + pid);
  const double holdMs = std::chrono::duration<double, std::milli>(mv::mux::kMuxStreamHold).count();
  EXPECT_LT(firstMs, holdMs + 4 * rttMs);
  EXPECT_LT(besideMs, 4 * rttMs);
}

}  // namespace
}  // namespace mvtest::network
