// The backend event family: the backend tells the rest of the client what it does only
// through these events (state changes, per-proxy connection outcomes).
#pragma once

#include "model/event_loop.hpp"
#include "model/records.hpp"
#include "model/state.hpp"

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

// Handlers run on a new task per event and may run side by side.
using StateChangeHandler = std::function<awaitable<void>(State o, State n)>;
using ProxyConnResultHandler =
    std::function<awaitable<void>(ProxyInfo pxy, ProxyConnResult res, int latency)>;

}  // namespace mv::backevent

namespace mv {

// The family's bus. The client object owns it and hands it to the backend (which publishes)
// and to whoever listens; it must outlive them all and be closed before it goes.
class BackEvents {
 public:
  explicit BackEvents(Executor ex) : loop_(std::move(ex)) {}

  // The bus itself, for events built by hand.
  EventLoop& loop() { return loop_; }

  awaitable<void> ListenOn_STATE_CHANGE(backevent::StateChangeHandler handler);
  awaitable<void> ListenOn_PROXY_CONNRESULT(backevent::ProxyConnResultHandler handler);

  // Each returns once the bus has taken the event (at once, dropping it, after Close).
  awaitable<void> PublishStateChange(State o, State n);
  awaitable<void> PublishProxyConnResult(ProxyInfo pxy, ProxyConnResult res, int latency);

  // Ends the bus's tasks; see EventLoop::Close.
  awaitable<void> Close() { return loop_.Close(); }

 private:
  EventLoop loop_;
};

}  // namespace mv
