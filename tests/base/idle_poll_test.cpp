#include "base/idle_poll.hpp"
#include "base/loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace mv {
namespace {

using namespace std::chrono_literals;

constexpr IdlePollLimits kLimits{
    .max_window = 200us, .first_window = 25us, .period = 20ms, .share = 0.5};

// A demand that lasts beyond every test.
struct AlwaysDemand : PollDemand {
  AlwaysDemand() { Extend(24h); }
};
const PollDemand& Always() {
  static const AlwaysDemand demand;
  return demand;
}

// Each step comes in a period of its own, so that only the window's own rule shows.
TEST(IdlePollWindow, OpensOnShortSleepsAndClosesAfterLongOnes) {
  struct Step {
    enum { kSlept, kCaught } what;
    Duration idle;
    Duration want;  // the window after the step
  };
  const Step steps[] = {
      {Step::kSlept, 5ms, 0us},      // long sleeps keep a closed window closed
      {Step::kSlept, 50us, 25us},    // a short one opens it
      {Step::kSlept, 100us, 50us},   // and each further one doubles it
      {Step::kSlept, 200us, 100us},  // (a sleep as long as the widest window is short)
      {Step::kSlept, 60us, 200us},
      {Step::kSlept, 60us, 200us},  // up to the widest
      {Step::kCaught, 30us, 200us},  // an event caught while polling leaves it
      {Step::kSlept, 5ms, 100us},   // a long sleep halves it
      {Step::kSlept, 5ms, 50us},
      {Step::kSlept, 5ms, 25us},
      {Step::kSlept, 5ms, 0us},  // below the first window it closes
  };
  IdlePollWindow window(kLimits, Always());
  TimePoint now = Clock::now();
  EXPECT_EQ(window.Window(now), 0us);
  for (const Step& s : steps) {
    now += 30ms;
    const Duration polled = std::min(window.Window(now), s.idle);
    if (s.what == Step::kSlept) window.Slept(now, polled, s.idle);
    else window.Caught(now, s.idle);
    EXPECT_EQ(window.Window(now + 30ms), s.want) << "after a wait of " << s.idle.count() << " ns";
  }
}

TEST(IdlePollWindow, PollsAtMostItsShareOfEachPeriod) {
  IdlePollWindow window(kLimits, Always());
  TimePoint now = Clock::now();
  for (int i = 0; i < 4; ++i) window.Slept(now += 30ms, 0us, 50us);
  ASSERT_EQ(window.Window(now += 30ms), 200us);

  const TimePoint period = now;
  window.Caught(period, 9ms);  // polled 9 of the 10 ms the period allows
  EXPECT_EQ(window.Window(period + 1ms), 200us);
  window.Caught(period + 2ms, 950us);
  EXPECT_EQ(window.Window(period + 3ms), 50us) << "the window is cut to what is left";
  window.Caught(period + 4ms, 50us);
  EXPECT_EQ(window.Window(period + 5ms), 0us);
  EXPECT_EQ(window.Window(period + 20ms), 200us) << "a new period allows its share again";
}

// Without demand the window stays shut, though it adapts all the same; a demand that is
// extended only ever lasts longer.
TEST(IdlePollWindow, PollsOnlyWhileWanted) {
  PollDemand demand;
  IdlePollWindow window(kLimits, demand);
  TimePoint now = Clock::now();
  for (int i = 0; i < 4; ++i) window.Slept(now += 30ms, 0us, 50us);
  EXPECT_EQ(window.Window(now), 0us);

  demand.Extend(1h);
  demand.Extend(1ms);  // does not cut the hour short
  EXPECT_EQ(window.Window(now), 200us);
  EXPECT_EQ(window.Window(now + 2h), 0us);
}

// Timers that keep the window open fire on time, and the run ends when the work does.
TEST(RunPolling, RunsEveryTaskAndEndsWhenTheWorkDoes) {
  asio::io_context ctx;
  int ticks = 0;
  Spawn(ctx.get_executor(), [&]() -> awaitable<void> {
    for (int i = 0; i < 200; ++i) {
      co_await Sleep(i % 50 == 0 ? 2ms : 20us);
      ++ticks;
    }
  });
  RunPolling(ctx, kLimits, Always());
  EXPECT_EQ(ticks, 200);
  EXPECT_TRUE(ctx.stopped());
}

// A loop kept busy with events close together, so that it polls, still stops when told.
TEST(RunPolling, StopsWhilePolling) {
  Loop loop;
  loop.Start();
  std::atomic<int> ticks = 0;
  Spawn(loop.executor(), [&]() -> awaitable<void> {
    for (;;) {
      NoteExchange();  // arrivals keep the loop polling
      co_await Sleep(10us);
      ++ticks;
    }
  });
  while (ticks < 100) std::this_thread::sleep_for(1ms);
  loop.Stop();
  const int after = ticks;
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ticks, after);
}

}  // namespace
}  // namespace mv
