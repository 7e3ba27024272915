#include "model/event_loop.hpp"

#include "base/chan.hpp"
#include "base/sync.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <variant>
#include <vector>

namespace mv {

using Item = std::variant<Event, EventListener>;

// The loop's state and the owner of its tasks: the run task and one task per LISTEN_ASYNC
// handler call. Each task runs against `stop`, so that one cancel ends them all.
struct EventLoop::Core {
  explicit Core(Executor ex) : ex(ex), inbox(ex, 0), stop(ex), running(ex) {
    stop.expires_at(TimePoint::max());
  }

  // Runs `task` as a task of the loop until it ends or the loop closes, whichever is first.
  void spawn(std::shared_ptr<Core> self, awaitable<void> task) {
    running.Add();
    Spawn(ex, guarded(std::move(self), std::move(task)));
  }

  static awaitable<void> guarded(std::shared_ptr<Core> self, awaitable<void> task) {
    using namespace asio::experimental::awaitable_operators;
    auto stopped = self->untilStop();
    // The loser is cancelled and waited for; a task cut short by the close may end with
    // the cancellation's error, which is dropped with it.
    co_await (std::move(task) || std::move(stopped));
    self->running.Done();
  }

  // The handler and its argument are copied into the task: the listener list may grow and
  // the event is gone while the task still runs.
  static awaitable<void> callAsync(EventHandler h, std::any arg) { co_await h(arg); }

  awaitable<void> untilStop() {
    if (closing) co_return;  // the close came before this task's first turn
    co_await stop.async_wait(use_tuple);
  }

  void shutdown() {
    if (closing) return;
    closing = true;
    inbox.Close();  // publishers waiting now and later return at once
    stop.cancel();
  }

  static void sendFromThread(std::shared_ptr<Core> core, Item item);
  awaitable<void> run(std::shared_ptr<Core> self);
  awaitable<void> dispatch(const std::shared_ptr<Core>& self, const Event& ev);

  Executor ex;
  // One inbox for events and listeners: a single receive waits for either, and capacity 0
  // keeps the hand-off that publishers and registrants wait for.
  Chan<Item> inbox;
  std::map<EventType, std::vector<EventListener>> evMap;  // touched only by the run task
  asio::steady_timer stop;  // never expires; cancelled at the close
  WaitGroup running;
  bool closing = false;
};

EventLoop::EventLoop(Executor ex) : core_(std::make_shared<Core>(std::move(ex))) {
  core_->spawn(core_, core_->run(core_));
}

EventLoop::~EventLoop() { core_->shutdown(); }

awaitable<void> EventLoop::Close() {
  auto core = core_;
  core->shutdown();
  co_await core->running.Wait();
}

awaitable<void> EventLoop::NewEvent(Event ev) {
  co_await core_->inbox.Send(Item(std::move(ev)));
}

awaitable<void> EventLoop::Listen(EventListener l) {
  co_await core_->inbox.Send(Item(std::move(l)));
}

void EventLoop::NewEventFromThread(Event ev) { Core::sendFromThread(core_, Item(std::move(ev))); }

void EventLoop::ListenFromThread(EventListener l) {
  Core::sendFromThread(core_, Item(std::move(l)));
}

void EventLoop::Core::sendFromThread(std::shared_ptr<Core> core, Item item) {
  // On the loop's thread this would block the very task that has to take the item.
  auto* io = core->ex.target<asio::io_context::executor_type>();
  if (io != nullptr && io->running_in_this_thread()) {
    std::fputs("fatal: blocking event hand-off called on the event loop's thread\n", stderr);
    std::abort();
  }
  // The promise lives in the task: should the task be dropped unrun (the loop's context
  // destroyed), the future becomes ready anyway and the caller is not left blocked.
  std::promise<void> taken;
  auto done = taken.get_future();
  Executor ex = core->ex;
  Spawn(ex, [core = std::move(core), item = std::move(item),
             taken = std::move(taken)]() mutable -> awaitable<void> {
    co_await core->inbox.Send(std::move(item));
    taken.set_value();
  });
  done.wait();
}

awaitable<void> EventLoop::Core::run(std::shared_ptr<Core> self) {
  while (auto item = co_await inbox.Recv()) {  // nothing once the loop closes
    if (auto* l = std::get_if<EventListener>(&*item)) {
      evMap[l->Typ].push_back(std::move(*l));
    } else {
      co_await dispatch(self, std::get<Event>(*item));
    }
  }
}

awaitable<void> EventLoop::Core::dispatch(const std::shared_ptr<Core>& self, const Event& ev) {
  auto it = evMap.find(ev.Typ);
  if (it == evMap.end()) co_return;
  // Only this task changes evMap, so the list stays put while a handler runs.
  for (const EventListener& l : it->second) {
    if (closing) co_return;
    if (l.Mode == LISTEN_SYNC) {
      co_await l.Handler(ev.Arg);
    } else if (l.Mode == LISTEN_ASYNC) {
      spawn(self, callAsync(l.Handler, ev.Arg));
    }
  }
}

}  // namespace mv
