#include "app/frontevent.hpp"

namespace mv::frontevent {

namespace {

FamilyLoop& family() {
  static auto* f = new FamilyLoop;  // lives until the process ends, never torn down
  return *f;
}

// Listeners are built before the co_await: GCC 12 destroys a capturing lambda built inside a
// co_await expression twice.
awaitable<void> listenClick(EventType typ, Action action) {
  EventListener l(
      typ,
      // A click carries nothing worth reading: whatever came along is ignored.
      [action = std::move(action)](const std::any&) -> awaitable<void> { co_await action(); },
      LISTEN_SYNC);
  co_await TheLoop().Listen(std::move(l));
}

}  // namespace

void Init(Executor ex) { family().Init(std::move(ex)); }

EventLoop& TheLoop() { return family().Get(); }

awaitable<void> ListenOn_GUI_CLICK_SETTINGS(Action action) {
  co_await listenClick(GUI_CLICK_SETTINGS, std::move(action));
}

awaitable<void> ListenOn_GUI_CLICK_QUIT(Action action) {
  co_await listenClick(GUI_CLICK_QUIT, std::move(action));
}

awaitable<void> ListenOn_GUI_CLICK_CONNECT(Action action) {
  co_await listenClick(GUI_CLICK_CONNECT, std::move(action));
}

awaitable<void> ListenOn_GUI_CLICK_DISCONNECT(Action action) {
  co_await listenClick(GUI_CLICK_DISCONNECT, std::move(action));
}

awaitable<void> ListenOn_WEBUI_ERROR(ErrorAction action) {
  EventListener l(
      WEBUI_ERROR,
      [action = std::move(action)](const std::any& arg) -> awaitable<void> {
        if (auto* err = std::any_cast<Error>(&arg)) co_await action(*err);
      },
      LISTEN_SYNC);
  co_await TheLoop().Listen(std::move(l));
}

}  // namespace mv::frontevent
