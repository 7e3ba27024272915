// The watchdog of the exit: a stop that hangs still ends the process, with its status and a
// line saying why; a stop that finishes in time disarms it.
#include "app/exit_watchdog.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace mv {
namespace {

using namespace std::chrono_literals;

TEST(ExitWatchdogDeathTest, AHangingStopEndsTheProcessWithItsStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ExitWatchdog watchdog(50ms, 7);
        std::this_thread::sleep_for(30s);  // the stop that hangs
      },
      testing::ExitedWithCode(7), "stop did not finish within 50 ms, ending the process at once");
}

TEST(ExitWatchdog, AStopWithinTheLimitDisarmsIt) {
  {
    ExitWatchdog watchdog(100ms, 7);
  }
  std::this_thread::sleep_for(300ms);  // still alive past the limit
  SUCCEED();
}

}  // namespace
}  // namespace mv
