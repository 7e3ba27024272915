#include "platform/file_limit.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

namespace mv::platform {
namespace {

// Puts the process's descriptor limit back as it was, whatever the test did to it.
struct KeepFileLimit {
  rlimit saved{};
  KeepFileLimit() { ::getrlimit(RLIMIT_NOFILE, &saved); }
  ~KeepFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
};

TEST(FileLimit, RaisesTheSoftLimitToTheHardOne) {
  KeepFileLimit keep;
  rlimit low = keep.saved;
  if (low.rlim_max <= 64) GTEST_SKIP() << "hard limit too low to lower the soft one";
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  auto raised = RaiseOpenFileLimit();
  ASSERT_TRUE(raised) << raised.error().message;
  EXPECT_EQ(raised->before, 64u);
  EXPECT_EQ(raised->now, keep.saved.rlim_max);
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, keep.saved.rlim_max);

  // Already at the hard limit: nothing changes.
  auto again = RaiseOpenFileLimit();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->before, again->now);
}

}  // namespace
}  // namespace mv::platform
