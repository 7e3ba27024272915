// The readiness wait of the Conns a relay waits on while its connection is idle: a TCP
// connection and a byte pipe's end.
#include "net/tcp.hpp"
#include "proto/pipe.hpp"
#include "support/loopback.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

namespace mv {
namespace {

using namespace std::chrono_literals;

struct Ends {
  ConnPtr waiter, peer;
};

awaitable<Ends> MakeEnds(Executor ex, bool tcp) {
  if (tcp) {
    auto [a, b] = co_await mvtest::TcpPair();
    co_return Ends{a, b};
  }
  auto [a, b] = NewBytePipe(ex, kBytePipeLimit);
  co_return Ends{a, b};
}

awaitable<std::string> ReadString(Conn& c) {
  std::array<char, 64> buf{};
  auto r = co_await c.Read(asio::buffer(buf));
  if (!r) co_return "error: " + r.error().message;
  co_return std::string(buf.data(), *r);
}

class WaitReadable : public testing::TestWithParam<bool> {};

// The wait returns once bytes arrive and takes none of them.
TEST_P(WaitReadable, ReturnsWhenBytesArriveAndLeavesThemToTheRead) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto e = co_await MakeEnds(ex, GetParam());
    std::optional<Result<void>> woke;
    Spawn(ex, [&woke, w = e.waiter]() -> awaitable<void> { woke = co_await w->WaitReadable(); });
    co_await Sleep(10ms);
    EXPECT_FALSE(woke.has_value());
    CO_ASSERT_TRUE(co_await e.peer->Write(asio::buffer("abc", 3)));
    CO_ASSERT_TRUE(co_await mvtest::WaitFor([&] { return woke.has_value(); }));
    EXPECT_TRUE(*woke);
    // Ready again at once while the bytes wait, and the read gets them all.
    EXPECT_TRUE(co_await e.waiter->WaitReadable());
    const std::string got = co_await ReadString(*e.waiter);
    EXPECT_EQ(got, "abc");
    e.waiter->Close();
    e.peer->Close();
  });
}

// A stream that has ended is readable: the read reports the end. For TCP the end was
// already reported to the reactor by the time of the wait, which must not wait for it.
TEST_P(WaitReadable, AnEndedStreamDoesNotWait) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto e = co_await MakeEnds(ex, GetParam());
    CO_ASSERT_TRUE(co_await e.peer->Write(asio::buffer("last", 4)));
    e.peer->Close();
    // The loop sees the socket's events before anything reads or waits on it.
    co_await Sleep(10ms);
    const std::string first = co_await ReadString(*e.waiter);
    EXPECT_EQ(first, "last");
    co_await Sleep(10ms);
    e.waiter->SetReadDeadline(DeadlineIn(5s));
    const auto started = Clock::now();
    auto ready = co_await e.waiter->WaitReadable();
    EXPECT_LT(Clock::now() - started, 4s);
    if (!ready) {
      EXPECT_EQ(ready.error().kind, ErrorKind::eof);
    }
    const std::string after = co_await ReadString(*e.waiter);
    EXPECT_EQ(after, "error: EOF");
    e.waiter->Close();
  });
}

// The wait is a read: bounded by the read deadline, ended by Close, and the connection
// stays usable after a timeout.
TEST_P(WaitReadable, FailsAtTheReadDeadlineAndOnClose) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto e = co_await MakeEnds(ex, GetParam());
    e.waiter->SetReadDeadline(Clock::now() - 1s);
    auto passed = co_await e.waiter->WaitReadable();
    CO_ASSERT_FALSE(passed);
    EXPECT_TRUE(passed.error().IsTimeout());
    e.waiter->SetReadDeadline(DeadlineIn(20ms));
    auto timedOut = co_await e.waiter->WaitReadable();
    CO_ASSERT_FALSE(timedOut);
    EXPECT_TRUE(timedOut.error().IsTimeout());

    e.waiter->SetReadDeadline(kNoDeadline);
    std::optional<Result<void>> woke;
    Spawn(ex, [&woke, w = e.waiter]() -> awaitable<void> { woke = co_await w->WaitReadable(); });
    co_await Sleep(5ms);
    e.waiter->Close();
    CO_ASSERT_TRUE(co_await mvtest::WaitFor([&] { return woke.has_value(); }));
    EXPECT_FALSE(*woke);
    e.peer->Close();
  });
}

INSTANTIATE_TEST_SUITE_P(Conns, WaitReadable, testing::Bool(),
                         [](const auto& info) { return info.param ? "Tcp" : "BytePipe"; });

}  // namespace
}  // namespace mv
