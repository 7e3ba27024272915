#include "app/event_loop.hpp"

#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <future>

namespace mv {

EventLoop::EventLoop(Executor ex) : ex_(ex), inbox_(std::move(ex), 0) {}

std::shared_ptr<EventLoop> NewEventLoop(Executor ex) {
  auto loop = std::make_shared<EventLoop>(ex);
  Spawn(ex, loop->run(loop));
  return loop;
}

awaitable<void> EventLoop::NewEvent(Event ev) { co_await inbox_.Send(Item(std::move(ev))); }

awaitable<void> EventLoop::Listen(EventListener l) { co_await inbox_.Send(Item(std::move(l))); }

void EventLoop::NewEventFromThread(Event ev) { sendFromThread(Item(std::move(ev))); }

void EventLoop::ListenFromThread(EventListener l) { sendFromThread(Item(std::move(l))); }

void EventLoop::sendFromThread(Item item) {
  // On the loop's thread this would block the very task that has to take the item.
  if (onLoopThread()) {
    std::fputs("fatal: blocking event hand-off called on the event loop's thread\n", stderr);
    std::abort();
  }
  // The promise lives in the task: should the task be dropped unrun (the loop's context
  // destroyed), the future becomes ready anyway and the caller is not left blocked.
  std::promise<void> taken;
  auto done = taken.get_future();
  Spawn(ex_, [this, item = std::move(item), taken = std::move(taken)]() mutable -> awaitable<void> {
    co_await inbox_.Send(std::move(item));
    taken.set_value();
  });
  done.wait();
}

bool EventLoop::onLoopThread() const {
  auto* io = ex_.target<asio::io_context::executor_type>();
  return io != nullptr && io->running_in_this_thread();
}

awaitable<void> EventLoop::run(std::weak_ptr<EventLoop> weak) {
  for (;;) {
    auto item = co_await inbox_.Recv();
    if (!item) co_return;  // the inbox closed with the loop
    auto self = weak.lock();
    if (!self) co_return;
    if (auto* l = std::get_if<EventListener>(&*item)) {
      evMap_[l->Typ].push_back(std::move(*l));
    } else {
      co_await dispatch(std::get<Event>(*item));
    }
  }
}

awaitable<void> EventLoop::dispatch(const Event& ev) {
  auto it = evMap_.find(ev.Typ);
  if (it == evMap_.end()) co_return;
  // Only this task changes evMap_, so the list stays put while a handler runs.
  for (const EventListener& l : it->second) {
    if (l.Mode == LISTEN_SYNC) {
      co_await l.Handler(ev.Arg);
    } else if (l.Mode == LISTEN_ASYNC) {
      Spawn(ex_, [h = l.Handler, arg = ev.Arg]() -> awaitable<void> { co_await h(arg); });
    }
  }
}

void FamilyLoop::Init(Executor ex) {
  std::lock_guard lock(mu_);
  loops_.push_back(NewEventLoop(std::move(ex)));
}

EventLoop& FamilyLoop::Get() {
  std::lock_guard lock(mu_);
  if (loops_.empty()) {
    std::fputs("fatal: event family used before its Init\n", stderr);
    std::abort();
  }
  return *loops_.back();
}

}  // namespace mv
