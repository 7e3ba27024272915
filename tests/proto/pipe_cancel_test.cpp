// A task waiting on a byte pipe ends when its owner cancels it: the wait is taken off the
// pipe, which stays usable.
#include "base/task_group.hpp"
#include "proto/pipe.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mv {
namespace {

using namespace std::chrono_literals;

TEST(BytePipe, CancelledReadAndWriteEndTheirWaitAndThePipeGoesOn) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto [a, b] = NewBytePipe(ex, 4);
    std::shared_ptr<BytePipeConn> reader = a, writer = b;
    TaskGroup group(ex);
    std::string readResult = "none", writeResult = "none";
    group.Spawn([&]() -> awaitable<void> {
      char buf[8];
      auto r = co_await reader->Read(asio::buffer(buf));
      readResult = r ? "data" : "error";
    });
    // Another pipe, full, so that the write waits.
    auto [c, d] = NewBytePipe(ex, 4);
    std::shared_ptr<BytePipeConn> full = c, drain = d;
    std::string four = "1234", more = "5678";
    CO_ASSERT_TRUE(co_await full->Write(asio::buffer(four)));
    group.Spawn([&]() -> awaitable<void> {
      auto w = co_await full->Write(asio::buffer(more));
      writeResult = w ? "written" : "error";
    });
    co_await Sleep(5ms);
    co_await group.CancelAndWait();
    EXPECT_EQ(readResult, "error");
    EXPECT_EQ(writeResult, "error");

    // Nothing of the cancelled waits is left: the next read gets the next bytes.
    std::string hi = "hi";
    CO_ASSERT_TRUE(co_await writer->Write(asio::buffer(hi)));
    char buf[8];
    auto n = co_await reader->Read(asio::buffer(buf));
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), "hi");
    auto m = co_await drain->Read(asio::buffer(buf));
    CO_ASSERT_TRUE(m);
    EXPECT_EQ(std::string(buf, *m), "1234");
  });
}

}  // namespace
}  // namespace mv
