// A dispatcher with one task of its own: components publish events and whoever cares listens,
// so that no component has to call the application object directly.
#pragma once

#include "base/loop.hpp"

#include <any>
#include <functional>
#include <memory>

namespace mv {

using EventType = int;

// Event and EventListener have constructors rather than being aggregates: GCC 12 destroys
// a braced aggregate temporary twice when it is built inside a co_await expression, which
// is where publishers and listeners build them.
struct Event {
  Event() = default;
  Event(EventType typ, std::any arg = {}) : Typ(typ), Arg(std::move(arg)) {}

  EventType Typ = 0;
  std::any Arg;  // the payload; its kind depends on Typ and it may be absent
};

// Unscoped with a fixed type, so that a listener may carry any other value: such a listener
// stays registered and is never called.
enum ListenerMode : int {
  LISTEN_SYNC = 1,   // runs on the loop's task; the loop waits for it before going on
  LISTEN_ASYNC = 2,  // runs on a new task per event; the loop goes on at once
};

using EventHandler = std::function<awaitable<void>(const std::any& arg)>;

struct EventListener {
  EventListener(EventType typ, EventHandler handler, ListenerMode mode)
      : Typ(typ), Handler(std::move(handler)), Mode(mode) {}

  EventType Typ;
  EventHandler Handler;
  ListenerMode Mode;
};

class EventLoop {
 public:
  // Starts the loop's task on `ex`.
  explicit EventLoop(Executor ex);
  // Without Close first, the loop's tasks are only told to end: they finish on their own
  // later (they keep what they use alive) or vanish with their context.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Each returns as soon as the loop's task has taken the item (not when handlers have run),
  // or at once when the loop is closed, dropping the item.
  // A LISTEN_SYNC handler must not call them on its own loop: the loop would wait for itself.
  awaitable<void> NewEvent(Event ev);
  awaitable<void> Listen(EventListener l);

  // The same for callers on threads other than the loop's (tray callbacks): they block
  // until the loop's task has taken the item.
  void NewEventFromThread(Event ev);
  void ListenFromThread(EventListener l);

  // Ends the loop's task and cancels the handlers still running (a LISTEN_SYNC one the loop
  // waits for, the LISTEN_ASYNC tasks), then waits until every task of the loop has ended.
  // Not from a handler of this loop, which would wait for itself.
  awaitable<void> Close();

 private:
  // Shared with the loop's tasks, so that a task still finishing after the loop object is
  // gone touches nothing freed.
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace mv
