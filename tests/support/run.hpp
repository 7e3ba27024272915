// Runs a test's task on a private loop in the test's thread.
#pragma once

#include "base/loop.hpp"

namespace mvtest {

template <class F>
auto Run(F make) {
  boost::asio::io_context ctx;
  return mv::RunBlocking(ctx, make(ctx.get_executor()));
}

}  // namespace mvtest
