#include "model/frontevent.hpp"

namespace mv {

using namespace frontevent;

// Listeners are built before the co_await: GCC 12 destroys a capturing lambda built inside a
// co_await expression twice.
awaitable<void> FrontEvents::listenClick(EventType typ, Action action) {
  EventListener l(
      typ,
      // A click carries nothing worth reading: whatever came along is ignored.
      [action = std::move(action)](const std::any&) -> awaitable<void> { co_await action(); },
      LISTEN_SYNC);
  co_await loop_.Listen(std::move(l));
}

awaitable<void> FrontEvents::ListenOn_GUI_CLICK_SETTINGS(Action action) {
  co_await listenClick(GUI_CLICK_SETTINGS, std::move(action));
}

awaitable<void> FrontEvents::ListenOn_GUI_CLICK_QUIT(Action action) {
  co_await listenClick(GUI_CLICK_QUIT, std::move(action));
}

awaitable<void> FrontEvents::ListenOn_GUI_CLICK_CONNECT(Action action) {
  co_await listenClick(GUI_CLICK_CONNECT, std::move(action));
}

awaitable<void> FrontEvents::ListenOn_GUI_CLICK_DISCONNECT(Action action) {
  co_await listenClick(GUI_CLICK_DISCONNECT, std::move(action));
}

awaitable<void> FrontEvents::ListenOn_WEBUI_ERROR(ErrorAction action) {
  EventListener l(
      WEBUI_ERROR,
      [action = std::move(action)](const std::any& arg) -> awaitable<void> {
        if (auto* err = std::any_cast<Error>(&arg)) co_await action(*err);
      },
      LISTEN_SYNC);
  co_await loop_.Listen(std::move(l));
}

}  // namespace mv
