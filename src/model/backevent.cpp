#include "model/backevent.hpp"

namespace mv {

using namespace backevent;

// Listeners and events are built before the co_await: GCC 12 destroys a capturing lambda or
// an aggregate built inside a co_await expression twice.

awaitable<void> BackEvents::ListenOn_STATE_CHANGE(StateChangeHandler handler) {
  EventListener l(
      STATE_CHANGE,
      [handler = std::move(handler)](const std::any& arg) -> awaitable<void> {
        if (auto* ev = std::any_cast<stateChangeEvent>(&arg)) co_await handler(ev->o, ev->n);
      },
      LISTEN_ASYNC);
  co_await loop_.Listen(std::move(l));
}

awaitable<void> BackEvents::ListenOn_PROXY_CONNRESULT(ProxyConnResultHandler handler) {
  EventListener l(
      PROXY_CONNRESULT,
      [handler = std::move(handler)](const std::any& arg) -> awaitable<void> {
        if (auto* ev = std::any_cast<proxyConnResultEvent>(&arg)) {
          co_await handler(ev->pxy, ev->res, ev->latency);
        }
      },
      LISTEN_ASYNC);
  co_await loop_.Listen(std::move(l));
}

awaitable<void> BackEvents::PublishStateChange(State o, State n) {
  Event ev(STATE_CHANGE, stateChangeEvent{o, n});
  co_await loop_.NewEvent(std::move(ev));
}

awaitable<void> BackEvents::PublishProxyConnResult(ProxyInfo pxy, ProxyConnResult res,
                                                   int latency) {
  Event ev(PROXY_CONNRESULT, proxyConnResultEvent{std::move(pxy), res, latency});
  co_await loop_.NewEvent(std::move(ev));
}

}  // namespace mv
