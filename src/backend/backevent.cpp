#include "backend/backevent.hpp"

namespace mv::backevent {

namespace {

FamilyLoop& family() {
  static auto* f = new FamilyLoop;  // lives until the process ends, never torn down
  return *f;
}

}  // namespace

void Init(Executor ex) { family().Init(std::move(ex)); }

EventLoop& TheLoop() { return family().Get(); }

// Listeners and events are built before the co_await: GCC 12 destroys a capturing lambda or
// an aggregate built inside a co_await expression twice.

awaitable<void> ListenOn_STATE_CHANGE(StateChangeHandler handler) {
  EventListener l(
      STATE_CHANGE,
      [handler = std::move(handler)](const std::any& arg) -> awaitable<void> {
        if (auto* ev = std::any_cast<stateChangeEvent>(&arg)) co_await handler(ev->o, ev->n);
      },
      LISTEN_ASYNC);
  co_await TheLoop().Listen(std::move(l));
}

awaitable<void> ListenOn_PROXY_CONNRESULT(ProxyConnResultHandler handler) {
  EventListener l(
      PROXY_CONNRESULT,
      [handler = std::move(handler)](const std::any& arg) -> awaitable<void> {
        if (auto* ev = std::any_cast<proxyConnResultEvent>(&arg)) {
          co_await handler(ev->pxy, ev->res, ev->latency);
        }
      },
      LISTEN_ASYNC);
  co_await TheLoop().Listen(std::move(l));
}

awaitable<void> PublishStateChange(State o, State n) {
  Event ev(STATE_CHANGE, stateChangeEvent{o, n});
  co_await TheLoop().NewEvent(std::move(ev));
}

awaitable<void> PublishProxyConnResult(ProxyInfo pxy, ProxyConnResult res, int latency) {
  Event ev(PROXY_CONNRESULT, proxyConnResultEvent{std::move(pxy), res, latency});
  co_await TheLoop().NewEvent(std::move(ev));
}

}  // namespace mv::backevent
