// The client's exit while it is busy: a terminate signal in the middle of many tunnelled
// downloads stops every component and ends the process with status 0, in order.
#include "e2e_world.hpp"

#include <gtest/gtest.h>

#include <csignal>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace mvtest::e2e {
namespace {

using namespace std::chrono_literals;

TEST(ExitE2E, TerminateDuringTwoHundredDownloadsEndsInOrderWithStatusZero) {
  World w;
  ASSERT_TRUE(w.ok()) << w.why();
  ASSERT_TRUE(w.WaitClientStarted()) << w.why();
  ASSERT_TRUE(w.WaitClientLog("tunnel established")) << w.client().output();

  // Slow enough that every download is still running when the signal comes.
  constexpr int kDownloads = 200;
  std::string args = "--max-time 60 --no-progress-meter --parallel --parallel-immediate --parallel-max 200 "
                     "--limit-rate 100K --socks5-hostname " + w.socksProxy();
  for (int i = 0; i < kDownloads; ++i) args += " -o /dev/null http://www.youtube.com/bytes/100000000";
  auto downloads = std::async(std::launch::async, [&w, args] {
    int status = -1;
    w.Curl(args, &status);
    return status;
  });
  // Most of them tunnelled and running (all 200 need not have reached the client yet).
  ASSERT_TRUE(w.WaitClientLog("has 150 connections", 1, 60s)) << w.client().output();
  std::this_thread::sleep_for(500ms);

  const auto start = std::chrono::steady_clock::now();
  w.client().Signal(SIGTERM);
  const int status = w.client().Wait(60s);
  const auto took = std::chrono::steady_clock::now() - start;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  RecordProperty("exit_ms", static_cast<int>(ms));
  std::printf("client exit after SIGTERM: %lld ms\n", static_cast<long long>(ms));

  const std::string log = w.client().output();
  EXPECT_EQ(status, 0) << log;
  EXPECT_NE(log.find("components stopped"), std::string::npos) << log;
  EXPECT_EQ(log.find("stop did not finish"), std::string::npos) << log;
  // The watchdog would end a hanging stop after 3 s; an orderly one takes far less.
  EXPECT_LT(ms, 5000);
  // The downloads were cut, not finished (curl's own limit bounds this wait).
  EXPECT_NE(downloads.get(), 0);
}

}  // namespace
}  // namespace mvtest::e2e
