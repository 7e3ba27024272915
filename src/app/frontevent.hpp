// The front event family: tray menu clicks and the failure of the web UI server.
#pragma once

#include "app/event_loop.hpp"
#include "base/error.hpp"

#include <functional>

namespace mv::frontevent {

inline constexpr EventType GUI_CLICK_SETTINGS = 0;
inline constexpr EventType GUI_CLICK_QUIT = 1;
inline constexpr EventType GUI_CLICK_CONNECT = 2;
inline constexpr EventType GUI_CLICK_DISCONNECT = 3;
inline constexpr EventType WEBUI_ERROR = 4;  // payload: the mv::Error the server stopped with

// Creates the family's loop on `ex`; called once at process start, before the client object.
void Init(Executor ex);
EventLoop& TheLoop();

// Actions run on the family loop's task, one at a time: they must not publish to or listen
// on this family, and a long one holds up every later front event.
using Action = std::function<awaitable<void>()>;
using ErrorAction = std::function<awaitable<void>(Error err)>;

awaitable<void> ListenOn_GUI_CLICK_SETTINGS(Action action);
awaitable<void> ListenOn_GUI_CLICK_QUIT(Action action);
awaitable<void> ListenOn_GUI_CLICK_CONNECT(Action action);
awaitable<void> ListenOn_GUI_CLICK_DISCONNECT(Action action);
// Called only when the event carries an error.
awaitable<void> ListenOn_WEBUI_ERROR(ErrorAction action);

}  // namespace mv::frontevent
