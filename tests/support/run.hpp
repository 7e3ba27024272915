// Runs a test's task on a private loop in the test's thread.
#pragma once

#include "base/loop.hpp"
#include "base/time.hpp"

#include <gtest/gtest.h>

namespace mvtest {

// Call it qualified (mvtest::Run): inside a TEST body a plain Run names testing::Test::Run.
// Once the task has ended, the loop runs whatever is ready before it goes: what the task
// closed (sessions, streams) winds down then, instead of staying parked in a destroyed loop
// and leaking. Nothing that waits for time or the network is waited for.
template <class F>
auto Run(F make) {
  boost::asio::io_context ctx;
  struct Settle {
    boost::asio::io_context& ctx;
    ~Settle() {
      ctx.restart();
      // Bounded, should some task keep posting work forever.
      for (int i = 0; i < 100000 && ctx.poll_one() > 0; ++i) {
      }
    }
  } settle{ctx};
  return mv::RunBlocking(ctx, make(ctx.get_executor()));
}

// Waits on the loop until `done()` or `limit` passes; whether it is done.
template <class F>
mv::awaitable<bool> WaitFor(F done, mv::Duration limit = std::chrono::seconds(10)) {
  const auto end = mv::Clock::now() + limit;
  while (!done()) {
    if (mv::Clock::now() >= end) co_return false;
    co_await mv::Sleep(std::chrono::milliseconds(5));
  }
  co_return true;
}

}  // namespace mvtest

// ASSERT_* return from the function, which a coroutine may not do: these co_return.
#define CO_ASSERT_TRUE(cond)                               \
  if (!(cond)) {                                           \
    ADD_FAILURE() << "expected true: " #cond;              \
    co_return;                                             \
  } else                                                   \
    (void)0
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))
