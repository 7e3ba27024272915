/*
 * Checks when channel senders and receivers block, wake and give up, and that the async mutex
 * passes from holder to holder in order. Each test body is a coroutine that starts its peers on
 * the same executor, then sleeps briefly so that they run up to their next wait. Peers write to
 * the body's locals by reference, so the body must outlast them.
 */
#include "base/chan.hpp"
#include "base/sync.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mv {
namespace {

using namespace std::chrono_literals;

TEST(Chan, HandOffSenderWaitsForReceiver) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    Chan<int> ch(ex, 0);
    std::vector<std::string> trace;
    Spawn(ex, [&]() -> awaitable<void> {
      trace.push_back("send");
      EXPECT_TRUE(co_await ch.Send(7));
      trace.push_back("sent");
    });
    co_await Sleep(1ms);
    EXPECT_EQ(trace, (std::vector<std::string>{"send"}));  // nobody took it yet
    auto v = co_await ch.Recv();
    EXPECT_EQ(v, 7);
    // Recv already has the value, but the sender still needs a turn on the executor to record that
    // its Send returned.
    co_await Sleep(0ms);
    EXPECT_EQ(trace, (std::vector<std::string>{"send", "sent"}));
  });
}

TEST(Chan, CapacityQueuesThenBlocksAndKeepsOrder) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    Chan<int> ch(ex, 2);
    int a = 1, b = 2, c = 3;
    EXPECT_TRUE(ch.TrySend(a));
    EXPECT_TRUE(ch.TrySend(b));
    EXPECT_FALSE(ch.TrySend(c));
    bool third = false;
    Spawn(ex, [&]() -> awaitable<void> { third = co_await ch.Send(3); });
    co_await Sleep(0ms);
    EXPECT_FALSE(third);
    // Taking 1 frees one of the two slots, so the parked 3 goes in behind 2.
    EXPECT_EQ(co_await ch.Recv(), 1);
    co_await Sleep(0ms);
    EXPECT_TRUE(third);
    EXPECT_EQ(co_await ch.Recv(), 2);
    EXPECT_EQ(co_await ch.Recv(), 3);
  });
}

TEST(Chan, CloseWakesEveryWaiterAndDrainsQueued) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    Chan<std::string> full(ex, 1);
    std::string first = "queued";
    EXPECT_TRUE(full.TrySend(first));
    // -1 means Send has not returned yet; 0 and 1 are its false and true.
    int sendResult = -1;
    Spawn(ex, [&]() -> awaitable<void> { sendResult = co_await full.Send("blocked"); });
    Chan<int> empty(ex, 0);
    // 0 while still waiting, 1 when woken without a value, 2 when woken with one.
    int recvDone = 0;
    Spawn(ex, [&]() -> awaitable<void> {
      auto v = co_await empty.Recv();
      recvDone = v ? 2 : 1;
    });
    co_await Sleep(0ms);
    full.Close();
    empty.Close();
    co_await Sleep(0ms);
    EXPECT_EQ(sendResult, 0);  // the waiting sender learns its item was dropped
    EXPECT_EQ(recvDone, 1);
    EXPECT_EQ(co_await full.Recv(), "queued");  // drained after close
    EXPECT_EQ(co_await full.Recv(), std::nullopt);
    EXPECT_FALSE(co_await full.Send("late"));
  });
}

TEST(Chan, CancelledReceiverLeavesTheQueue) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    Chan<int> ch(ex, 0);
    asio::cancellation_signal sig;
    bool ended = false;
    // Started with co_spawn directly, because the cancellation slot has to be bound to the
    // completion token.
    asio::co_spawn(ex, [&]() -> awaitable<void> {
      auto v = co_await ch.Recv();
      EXPECT_FALSE(v);
      ended = true;
    }, asio::bind_cancellation_slot(sig.slot(), asio::detached));
    co_await Sleep(0ms);
    sig.emit(asio::cancellation_type::terminal);
    co_await Sleep(0ms);
    EXPECT_TRUE(ended);
    int v = 5;
    EXPECT_FALSE(ch.TrySend(v));  // no receiver is left to take it
  });
}

TEST(AsyncMutex, HeldAcrossWaitsServesInOrder) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    AsyncMutex mu(ex);
    std::vector<int> order;
    WaitGroup wg(ex);
    for (int i = 0; i < 3; ++i) {
      wg.Add();
      Spawn(ex, [&, i]() -> awaitable<void> {
        // The guard lives until the coroutine ends, so the lock spans the sleep; without it the
        // pushes could interleave as 0, 1, 2, 0, 1, 2.
        auto g = co_await mu.Lock();
        order.push_back(i);
        co_await Sleep(1ms);
        order.push_back(i);
        wg.Done();
      });
    }
    co_await wg.Wait();
    EXPECT_EQ(order, (std::vector<int>{0, 0, 1, 1, 2, 2}));
    EXPECT_FALSE(mu.locked());
  });
}

}  // namespace
}  // namespace mv
