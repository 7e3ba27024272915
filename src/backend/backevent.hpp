// The backend event family: the backend tells the rest of the client what it does only
// through these events (state changes, per-proxy connection outcomes).
#pragma once

#include "app/event_loop.hpp"
#include "backend/state.hpp"
#include "control/records.hpp"

#include <functional>

namespace mv::backevent {

inline constexpr EventType STATE_CHANGE = 0;
inline constexpr EventType PROXY_CONNRESULT = 1;

struct stateChangeEvent {
  State o;  // the state before
  State n;  // the state after
};

struct proxyConnResultEvent {
  ProxyInfo pxy;
  ProxyConnResult res;
  int latency = 0;  // milliseconds; 0 unless res is tunsucc
};

// Creates the family's loop on `ex`; called once at process start, before the client object.
void Init(Executor ex);
EventLoop& TheLoop();

// Handlers run on a new task per event and may run side by side.
using StateChangeHandler = std::function<awaitable<void>(State o, State n)>;
using ProxyConnResultHandler =
    std::function<awaitable<void>(ProxyInfo pxy, ProxyConnResult res, int latency)>;

awaitable<void> ListenOn_STATE_CHANGE(StateChangeHandler handler);
awaitable<void> ListenOn_PROXY_CONNRESULT(ProxyConnResultHandler handler);

// Each returns once the family's loop has taken the event.
awaitable<void> PublishStateChange(State o, State n);
awaitable<void> PublishProxyConnResult(ProxyInfo pxy, ProxyConnResult res, int latency);

}  // namespace mv::backevent
