#include "base/chan.hpp"
#include "base/sync.hpp"
#include "base/task_group.hpp"
#include "support/run.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace mv {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// Members blocked on each kind of wait the program has all end once their group cancels
// them, and the group then refuses new members.
TEST(TaskGroup, CancelAndWaitEndsMembersBlockedOnTimerChanAndSocket) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    TaskGroup group(ex);
    std::vector<std::string> ended;

    group.Spawn([&]() -> awaitable<void> {
      co_await Sleep(1h);
      ended.push_back("timer");
    });

    Chan<int> ch(ex, 0);
    group.Spawn([&]() -> awaitable<void> {
      auto v = co_await ch.Recv();
      ended.push_back(v ? "chan: got a value" : "chan");
    });

    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(ex), server(ex);
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    co_await acceptor.async_accept(server, asio::use_awaitable);
    group.Spawn([&]() -> awaitable<void> {
      char buf[16];
      auto [ec, n] = co_await server.async_read_some(asio::buffer(buf), use_tuple);
      ended.push_back(ec == asio::error::operation_aborted ? "socket" : "socket: " + ec.message());
    });

    co_await Sleep(5ms);  // every member is waiting now
    EXPECT_EQ(group.size(), 3u);
    co_await group.CancelAndWait();
    EXPECT_EQ(group.size(), 0u);
    EXPECT_TRUE(group.closed());
    std::sort(ended.begin(), ended.end());
    EXPECT_EQ(ended, (std::vector<std::string>{"chan", "socket", "timer"}));

    bool called = false;
    EXPECT_FALSE(group.Spawn([&]() -> awaitable<void> {
      called = true;
      co_return;
    }));
    co_await Sleep(1ms);
    EXPECT_FALSE(called);
    EXPECT_EQ(group.size(), 0u);
  });
}

// A member may start further members; closing waits for those too.
TEST(TaskGroup, MemberSpawningMemberIsJoined) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    TaskGroup group(ex);
    bool innerStarted = false, outerDone = false;
    int innerEnded = 0;
    group.Spawn([&]() -> awaitable<void> {
      group.Spawn([&]() -> awaitable<void> {
        innerStarted = true;
        struct Count {
          int& n;
          ~Count() { ++n; }
        } count{innerEnded};
        co_await Sleep(1h);
      });
      co_await Sleep(1ms);
      outerDone = true;
    });
    co_await Sleep(5ms);
    EXPECT_TRUE(innerStarted);
    EXPECT_TRUE(outerDone);
    EXPECT_EQ(group.size(), 1u);  // the inner one still waits
    co_await group.CancelAndWait();
    EXPECT_EQ(innerEnded, 1);
    EXPECT_EQ(group.size(), 0u);
  });
}

// Wait joins members that end on their own, and cancels nothing.
TEST(TaskGroup, WaitJoinsWithoutCancelling) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    TaskGroup group(ex);
    std::vector<int> done;
    for (int i = 0; i < 3; ++i) {
      group.Spawn([&, i]() -> awaitable<void> {
        co_await Sleep(std::chrono::milliseconds(3 * i + 1));
        done.push_back(i);  // reached only if no co_await threw
      });
    }
    co_await group.Wait();
    EXPECT_EQ(done, (std::vector<int>{0, 1, 2}));
    EXPECT_FALSE(group.closed());
    // Still open: a new member runs, and a second Wait joins it.
    group.Spawn([&]() -> awaitable<void> {
      co_await Sleep(1ms);
      done.push_back(3);
    });
    co_await group.Wait();
    EXPECT_EQ(done.size(), 4u);
    co_await group.CancelAndWait();
  });
}

// A Lock whose wait is cancelled gives no guard: the holder keeps the mutex and the next
// waiter gets it when the holder lets go.
TEST(AsyncMutex, CancelledLockLeavesTheMutexToTheNextWaiter) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    AsyncMutex mu(ex);
    auto held = co_await mu.Lock();

    TaskGroup cancelled(ex);
    bool cancelledGotIt = false;
    cancelled.Spawn([&]() -> awaitable<void> {
      auto g = co_await mu.Lock();
      cancelledGotIt = true;
      co_await Sleep(1h);
    });
    TaskGroup next(ex);
    std::vector<std::string> trace;
    next.Spawn([&]() -> awaitable<void> {
      auto g = co_await mu.Lock();
      trace.push_back("next locked");
      co_await Sleep(2ms);
      trace.push_back("next unlocks");
    });
    co_await Sleep(2ms);  // both wait now, the one to cancel first

    co_await cancelled.CancelAndWait();
    EXPECT_FALSE(cancelledGotIt);
    EXPECT_TRUE(mu.locked());  // still ours

    trace.push_back("holder unlocks");
    held.Unlock();
    co_await next.Wait();
    EXPECT_EQ(trace,
              (std::vector<std::string>{"holder unlocks", "next locked", "next unlocks"}));
    EXPECT_FALSE(mu.locked());
    co_await next.CancelAndWait();
  });
}

}  // namespace
}  // namespace mv
