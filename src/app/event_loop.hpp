// A dispatcher with one task of its own: components publish events and whoever cares listens,
// so that no component has to call the application object directly.
#pragma once

#include "base/chan.hpp"
#include "base/loop.hpp"

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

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
  explicit EventLoop(Executor ex);
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Each returns as soon as the loop's task has taken the item (not when handlers have run).
  // A LISTEN_SYNC handler must not call them on its own loop: the loop would wait for itself.
  awaitable<void> NewEvent(Event ev);
  awaitable<void> Listen(EventListener l);

  // The same for callers on threads other than the loop's (tray callbacks): they block
  // until the loop's task has taken the item.
  void NewEventFromThread(Event ev);
  void ListenFromThread(EventListener l);

 private:
  friend std::shared_ptr<EventLoop> NewEventLoop(Executor ex);
  using Item = std::variant<Event, EventListener>;

  // Only a weak reference is kept while waiting, so dropping the last handle ends the task.
  awaitable<void> run(std::weak_ptr<EventLoop> self);
  awaitable<void> dispatch(const Event& ev);
  void sendFromThread(Item item);
  bool onLoopThread() const;

  Executor ex_;
  // One inbox for events and listeners: a single receive waits for either, and capacity 0
  // keeps the hand-off that publishers and registrants wait for.
  Chan<Item> inbox_;
  std::map<EventType, std::vector<EventListener>> evMap_;  // touched only by the loop's task
};

// Creates a loop on `ex` and starts its task.
std::shared_ptr<EventLoop> NewEventLoop(Executor ex);

// The one loop of a process-wide event family, created at process start before anything
// publishes or listens. Init may run again (each test has an executor of its own); an
// earlier loop is kept, never destroyed, since its task may still wait on a context that is
// gone, and a family's loop lives until the process ends anyway.
class FamilyLoop {
 public:
  void Init(Executor ex);
  // The current loop; using a family before its Init is a bug and ends the process.
  EventLoop& Get();

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<EventLoop>> loops_;
};

}  // namespace mv
