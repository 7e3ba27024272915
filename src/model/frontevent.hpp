// The front event family: tray menu clicks and the failure of the web UI server.
#pragma once

#include "base/error.hpp"
#include "model/event_loop.hpp"

#include <functional>

namespace mv::frontevent {

inline constexpr EventType GUI_CLICK_SETTINGS = 0;
inline constexpr EventType GUI_CLICK_QUIT = 1;
inline constexpr EventType GUI_CLICK_CONNECT = 2;
inline constexpr EventType GUI_CLICK_DISCONNECT = 3;
inline constexpr EventType WEBUI_ERROR = 4;  // payload: the mv::Error the server stopped with

// Actions run on the family loop's task, one at a time: they must not publish to or listen
// on this family, and a long one holds up every later front event.
using Action = std::function<awaitable<void>()>;
using ErrorAction = std::function<awaitable<void>(Error err)>;

}  // namespace mv::frontevent

namespace mv {

// The family's bus. The client object owns it and hands it to the tray and the web UI; it
// must outlive them and be closed before it goes.
class FrontEvents {
 public:
  explicit FrontEvents(Executor ex) : loop_(std::move(ex)) {}

  // The bus itself: publishers send their events here.
  EventLoop& loop() { return loop_; }

  awaitable<void> ListenOn_GUI_CLICK_SETTINGS(frontevent::Action action);
  awaitable<void> ListenOn_GUI_CLICK_QUIT(frontevent::Action action);
  awaitable<void> ListenOn_GUI_CLICK_CONNECT(frontevent::Action action);
  awaitable<void> ListenOn_GUI_CLICK_DISCONNECT(frontevent::Action action);
  // Called only when the event carries an error.
  awaitable<void> ListenOn_WEBUI_ERROR(frontevent::ErrorAction action);

  // Ends the bus's tasks; see EventLoop::Close.
  awaitable<void> Close() { return loop_.Close(); }

 private:
  awaitable<void> listenClick(EventType typ, frontevent::Action action);

  EventLoop loop_;
};

}  // namespace mv
