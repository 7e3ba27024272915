/*
 * Checks how events travel from publishers through an event loop to its handlers, first on the
 * bare loop and then on the two typed buses built over it. Handlers append to a local log, a gate
 * channel or a long sleep holds them where a test needs them stuck, and Settle gives the tasks
 * time to move before the log is compared. The loop hands an event to its listeners in order of
 * registration: a LISTEN_SYNC handler holds the loop until it ends, a LISTEN_ASYNC one does not.
 * The close tests run a context of their own, so that they can see whether any task is left.
 */
#include "base/chan.hpp"
#include "model/backevent.hpp"
#include "model/event_loop.hpp"
#include "model/frontevent.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace mv {
namespace {

using Log = std::vector<std::string>;

// Lets every task that is ready run for a while: enough passes of the loop for an event to
// travel from publisher to handlers, bounded so that a fault fails instead of hanging.
awaitable<void> Settle() {
  // Each post puts this coroutine behind the work already queued, so the other ready tasks get a
  // turn on every pass.
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < 50; ++i) co_await asio::post(ex, asio::use_awaitable);
}

// A handler that appends "<tag><payload int>" to `log`. Its lambda owns a string, so it must
// not be made inside a co_await expression (GCC 12 destroys such a temporary twice).
EventHandler Record(Log& log, std::string tag = "") {
  // The log is held by reference and must outlive the loop's use of the handler, while the tag is
  // copied. any_cast throws if the payload is not an int.
  return [&log, tag](const std::any& arg) -> awaitable<void> {
    log.push_back(tag + std::to_string(std::any_cast<int>(arg)));
    co_return;
  };
}

TEST(EventLoop, SyncListenersRunInOrderAndHoldTheNextEvent) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    EventLoop loop(ex);
    Log log;
    Chan<int> gate(ex);  // the first handler waits here until the test closes it
    co_await loop.Listen({1,
                           [&](const std::any& arg) -> awaitable<void> {
                             auto n = std::to_string(std::any_cast<int>(arg));
                             log.push_back("a" + n);
                             co_await gate.Recv();
                             log.push_back("/a" + n);
                           },
                           LISTEN_SYNC});
    EventListener listener1(1, Record(log, "b"), LISTEN_SYNC);
    co_await loop.Listen(listener1);

    // This returns although the first handler will park on the gate: a publisher waits for the
    // loop to take its event, not for the handlers to finish.
    co_await loop.NewEvent({1, 1});
    bool secondTaken = false;
    // Published from its own task, because the loop cannot take this event until the gate is
    // closed further down; awaiting it here would block the test for good.
    Spawn(ex, [&]() -> awaitable<void> {
      co_await loop.NewEvent({1, 2});
      secondTaken = true;
    });
    co_await Settle();
    EXPECT_EQ(log, Log{"a1"});  // b waits for a, and the loop takes nothing meanwhile
    EXPECT_FALSE(secondTaken);

    // The gate stays closed, so the Recv for event 2 returns at once too, and both events run to
    // their end.
    gate.Close();
    co_await Settle();
    EXPECT_TRUE(secondTaken);
    EXPECT_EQ(log, (Log{"a1", "/a1", "b1", "a2", "/a2", "b2"}));
  });
}

TEST(EventLoop, AsyncListenerGetsEveryEventWhileEarlierCallsRun) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    EventLoop loop(ex);
    Chan<int> gate(ex);
    std::vector<int> started;
    int finished = 0;
    co_await loop.Listen({1,
                           [&](const std::any& arg) -> awaitable<void> {
                             started.push_back(std::any_cast<int>(arg));
                             co_await gate.Recv();
                             ++finished;
                           },
                           LISTEN_ASYNC});
    // A separate task publishes, so a loop that wrongly waited for the handlers would fail the
    // checks below instead of hanging the test.
    Spawn(ex, [&]() -> awaitable<void> {
      for (int i : {1, 2, 3}) co_await loop.NewEvent({1, i});
    });
    co_await Settle();
    EXPECT_EQ(started, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(finished, 0);

    // One close frees all three handlers, each of them parked in its own Recv.
    gate.Close();
    co_await Settle();
    EXPECT_EQ(finished, 3);
  });
}

TEST(EventLoop, EventsWithoutListenersVanish) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    EventLoop loop(ex);
    Log log;
    // NewEvent must return even with nobody listening, and the event is not kept for a listener
    // that comes later: the log ends up with 3 alone.
    co_await loop.NewEvent({1, 1});  // before any listener of its type
    EventListener listener2(1, Record(log), LISTEN_SYNC);
    co_await loop.Listen(listener2);
    co_await loop.NewEvent({7, 2});  // a type nobody listens to
    co_await loop.NewEvent({1, 3});
    co_await Settle();
    EXPECT_EQ(log, Log{"3"});
  });
}

TEST(EventLoop, ListenerOfUnknownModeIsNeverCalled) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    EventLoop loop(ex);
    Log log;
    // None of these values is a mode the loop knows. A call to such a listener would show up in
    // the log as "bad5".
    for (int mode : {0, 3, -1}) {
      EventListener listener3(1, Record(log, "bad"), static_cast<ListenerMode>(mode));
      co_await loop.Listen(listener3);
    }
    EventListener listener4(1, Record(log), LISTEN_SYNC);
    co_await loop.Listen(listener4);  // later listeners still run
    co_await loop.NewEvent({1, 5});
    co_await Settle();
    EXPECT_EQ(log, Log{"5"});
  });
}

TEST(EventLoop, AsyncHandlerMayPublishOnItsOwnLoop) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    EventLoop loop(ex);
    Log log;
    bool published = false;
    // The handler has to be LISTEN_ASYNC: the loop takes no event while a LISTEN_SYNC handler
    // runs, so one that published on its own loop would wait for itself.
    co_await loop.Listen({1,
                           [&](const std::any& arg) -> awaitable<void> {
                             co_await loop.NewEvent({2, std::any_cast<int>(arg) + 1});
                             published = true;
                           },
                           LISTEN_ASYNC});
    EventListener listener5(2, Record(log), LISTEN_SYNC);
    co_await loop.Listen(listener5);
    co_await loop.NewEvent({1, 41});
    co_await Settle();
    EXPECT_TRUE(published);
    EXPECT_EQ(log, Log{"42"});
  });
}

TEST(EventLoop, OnePublishersEventsAreDispatchedInOrder) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    EventLoop loop(ex);
    Log log;
    EventListener listener6(1, Record(log, "s"), LISTEN_SYNC);
    co_await loop.Listen(listener6);
    EventListener listener7(2, Record(log, "a"), LISTEN_ASYNC);
    co_await loop.Listen(listener7);
    Log want;
    for (int i = 0; i < 6; ++i) {
      // Events 0 and 3 go to the async listener and the rest to the sync one, so the log must read
      // a0, s1, s2, a3, s4, s5. Neither handler suspends, so log order is dispatch order.
      int typ = i % 3 == 0 ? 2 : 1;
      co_await loop.NewEvent({typ, i});
      want.push_back((typ == 1 ? "s" : "a") + std::to_string(i));
    }
    co_await Settle();
    EXPECT_EQ(log, want);
  });
}

TEST(EventLoop, BlockingCallsFromAnotherThreadAreDelivered) {
  Loop net;
  net.Start();
  EventLoop events(net.executor());
  std::promise<int> got;
  // This test's thread is not the loop's: register and publish the way tray callbacks do.
  events.ListenFromThread({1,
                            [&](const std::any& arg) -> awaitable<void> {
                              got.set_value(std::any_cast<int>(arg));
                              co_return;
                            },
                            LISTEN_SYNC});
  events.NewEventFromThread({1, 7});
  // Blocks this thread until the handler, running on the loop's thread, sets the value. A second
  // event would make set_value throw, so just one is sent.
  EXPECT_EQ(got.get_future().get(), 7);
  net.Stop();  // before `events` goes, so that only this thread touches it
}

// A loop with one handler of each mode parked in a long wait, and a publisher held up behind
// the LISTEN_SYNC one.
struct ParkedLoop {
  explicit ParkedLoop(Executor ex) : loop(std::make_unique<EventLoop>(ex)) {}

  awaitable<void> Park() {
    auto ex = co_await asio::this_coro::executor;
    // The handler keeps a pointer to this object, so a ParkedLoop must stay in place and outlive
    // its handlers. The count rises before the sleep, so it shows how many calls have begun.
    EventHandler sleeper = [this](const std::any&) -> awaitable<void> {
      ++parked;
      co_await Sleep(std::chrono::hours(1));
    };
    EventListener async(2, sleeper, LISTEN_ASYNC);
    co_await loop->Listen(std::move(async));
    EventListener sync(1, sleeper, LISTEN_SYNC);
    co_await loop->Listen(std::move(sync));
    // The sync event must come last, since its handler holds the loop from then on. Two async
    // calls and one sync call make parked 3.
    for (int typ : {2, 2, 1}) {
      Event ev(typ, 0);
      co_await loop->NewEvent(std::move(ev));
    }
    // Spawned rather than awaited, because this publisher stays stuck until the loop is closed or
    // dropped, and Park itself has to return.
    Spawn(ex, [this]() -> awaitable<void> {
      Event ev(2, 0);
      co_await loop->NewEvent(std::move(ev));  // the loop's task is in the sync handler
      publisherReturned = true;
    });
    co_await Settle();
  }

  // Held by pointer so that a test can destroy the loop while the counters, which the handlers and
  // the publisher write to, live on.
  std::unique_ptr<EventLoop> loop;
  int parked = 0;
  bool publisherReturned = false;
};

// Every task of the loop is a spawned task that keeps the context busy: run() ends only when
// none is left, so a task still parked shows as a context that has not stopped.
TEST(EventLoop, CloseEndsTheLoopsTaskAndCancelsItsHandlers) {
  asio::io_context ctx;
  ParkedLoop p(ctx.get_executor());
  bool closed = false;
  Spawn(ctx.get_executor(), [&]() -> awaitable<void> {
    co_await p.Park();
    EXPECT_EQ(p.parked, 3);
    EXPECT_FALSE(p.publisherReturned);
    // By the time Close returns, the held-up publisher has been let go as well, which is why the
    // flag is checked straight after it.
    co_await p.loop->Close();
    closed = true;
    EXPECT_TRUE(p.publisherReturned);
    // A closed loop drops what comes later without waiting.
    Event late(1, 0);
    co_await p.loop->NewEvent(std::move(late));
    p.loop.reset();
  });
  // The limit of 30 s is far below the handlers' one-hour sleep, so a sleep that was not cancelled
  // leaves the context running and fails the check on stopped().
  ctx.run_for(std::chrono::seconds(30));
  EXPECT_TRUE(closed);
  EXPECT_TRUE(ctx.stopped()) << "a task of the loop is still parked";
}

TEST(EventLoop, DroppedWithoutCloseItsTasksStillEnd) {
  asio::io_context ctx;
  ParkedLoop p(ctx.get_executor());
  Spawn(ctx.get_executor(), [&]() -> awaitable<void> {
    co_await p.Park();
    EXPECT_EQ(p.parked, 3);
    // Destroying the loop does not wait for its tasks as Close does, so the publisher's flag is
    // checked after the context has run out of work.
    p.loop.reset();
  });
  ctx.run_for(std::chrono::seconds(30));
  EXPECT_TRUE(ctx.stopped()) << "a task of the loop is still parked";
  EXPECT_TRUE(p.publisherReturned);
}

TEST(BackEvent, HandlersGetThePayloadFieldsAndIgnoreOtherKinds) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    BackEvents bus(ex);
    std::vector<std::pair<State, State>> changes;
    using Result = std::tuple<std::string, std::string, ProxyConnResult, int>;
    std::vector<Result> results;
    co_await bus.ListenOn_STATE_CHANGE([&](State o, State n) -> awaitable<void> {
      changes.emplace_back(o, n);
      co_return;
    });
    co_await bus.ListenOn_PROXY_CONNRESULT(
        [&](ProxyInfo pxy, ProxyConnResult res, int latency) -> awaitable<void> {
          results.emplace_back(pxy.Addr, pxy.Type, res, latency);
          co_return;
        });

    auto& loop = bus.loop();
    // The bus methods take typed arguments, so wrong payloads go in through the raw loop: a
    // string, an empty value and another event's struct. Each must be ignored, and the valid
    // events after them show that the loop survived.
    co_await loop.NewEvent({backevent::STATE_CHANGE, std::string("not a change")});
    co_await loop.NewEvent({backevent::STATE_CHANGE, {}});
    co_await loop.NewEvent({backevent::PROXY_CONNRESULT, backevent::stateChangeEvent{}});
    co_await bus.PublishStateChange(State::CONNECTING, State::CONNECTED);
    ProxyInfo pxy;
    pxy.Addr = "192.0.2.7:443";
    pxy.Type = "meek";
    co_await bus.PublishProxyConnResult(pxy, ProxyConnResult::tunsucc, 123);
    co_await Settle();

    EXPECT_EQ(changes, (std::vector<std::pair<State, State>>{
                           {State::CONNECTING, State::CONNECTED}}));
    EXPECT_EQ(results,
              (std::vector<Result>{{"192.0.2.7:443", "meek", ProxyConnResult::tunsucc, 123}}));
  });
}

TEST(FrontEvent, EachClickCallsItsOwnAction) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    FrontEvents bus(ex);
    Log log;
    auto record = [&log](std::string name) {
      return [&log, name]() -> awaitable<void> {
        log.push_back(name);
        co_return;
      };
    };
    co_await bus.ListenOn_GUI_CLICK_SETTINGS(record("settings"));
    co_await bus.ListenOn_GUI_CLICK_QUIT(record("quit"));
    co_await bus.ListenOn_GUI_CLICK_CONNECT(record("connect"));
    co_await bus.ListenOn_GUI_CLICK_DISCONNECT(record("disconnect"));
    // The clicks come in another order than the registrations, so an action bound to the wrong
    // event would show in the log.
    for (EventType t : {frontevent::GUI_CLICK_QUIT, frontevent::GUI_CLICK_SETTINGS,
                        frontevent::GUI_CLICK_DISCONNECT, frontevent::GUI_CLICK_CONNECT}) {
      co_await bus.loop().NewEvent({t, {}});
    }
    co_await Settle();
    EXPECT_EQ(log, (Log{"quit", "settings", "disconnect", "connect"}));
  });
}

TEST(FrontEvent, WebUIErrorCallsTheActionOnlyWithAnError) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    FrontEvents bus(ex);
    Log errors;
    co_await bus.ListenOn_WEBUI_ERROR([&](Error err) -> awaitable<void> {
      errors.push_back(err.message);
      co_return;
    });
    auto& loop = bus.loop();
    // A payload of another type and an empty one must not reach the action; only the third event
    // carries an Error.
    co_await loop.NewEvent({frontevent::WEBUI_ERROR, std::string("not an error")});
    co_await loop.NewEvent({frontevent::WEBUI_ERROR, {}});
    co_await loop.NewEvent({frontevent::WEBUI_ERROR, Error::Other("accept failed")});
    co_await Settle();
    EXPECT_EQ(errors, Log{"accept failed"});
  });
}

}  // namespace
}  // namespace mv
