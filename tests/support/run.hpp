// Runs a test's task on a private loop in the test's thread.
#pragma once

#include "base/loop.hpp"

#include <gtest/gtest.h>

namespace mvtest {

// Call it qualified (mvtest::Run): inside a TEST body a plain Run names testing::Test::Run.
template <class F>
auto Run(F make) {
  boost::asio::io_context ctx;
  return mv::RunBlocking(ctx, make(ctx.get_executor()));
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
