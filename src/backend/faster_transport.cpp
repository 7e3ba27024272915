#include "backend/faster_transport.hpp"

#include "base/log.hpp"
#include "proto/proxy_order.hpp"

#include <algorithm>

namespace mv {

namespace {

bool onMeek(const clientSocksHandler& handler) {
  auto t = handler.tunnel();
  return t && IsMeek(t->proxy());
}

// One series of tries for the meek tunnel in use; ends once the dispatcher has a tunnel of
// another kind, or the list offers none.
awaitable<void> retryWhileOnMeek(std::shared_ptr<clientTunnelConnector> tun,
                                 std::shared_ptr<clientSocksHandler> handler,
                                 Duration tunnelBudget, FasterTransportOptions opt) {
  Duration wait = opt.firstRetry;
  for (bool first = true;; first = false) {
    const TimePoint due = Clock::now() + wait;
    while (onMeek(*handler) && Clock::now() < due) co_await handler->tunnelChange(due);
    if (!onMeek(*handler)) co_return;
    // The list that led to meek may name ports the service no longer uses.
    if (first) tun->cleanProxyInfo();
    auto faster = co_await tun->getDataTunnel(tunnelBudget, TunnelChoice::fasterThanMeek);
    if (faster) {
      if (!onMeek(*handler)) {  // the dispatcher found one itself meanwhile
        (*faster)->close();
        co_return;
      }
      Log("[backend] back from meek to %s", (*faster)->proxy().Addr);
      co_await handler->switchTunnel(std::move(*faster));
      co_return;
    }
    Log("[backend] fail to get a faster tunnel than meek: %s", faster.error());
    if (faster.error().Is(ErrorKind::not_found)) co_return;  // the list offers only meek
    wait = std::min(wait * 2, opt.maxRetry);
    Log("[backend] next try for a faster tunnel in %v", wait);
  }
}

}  // namespace

awaitable<void> seekFasterTransport(std::shared_ptr<clientTunnelConnector> tun,
                                    std::shared_ptr<clientSocksHandler> handler,
                                    Duration tunnelBudget, FasterTransportOptions opt) {
  for (;;) {
    while (!onMeek(*handler) || !tun->offersFasterThanMeek()) {
      co_await handler->tunnelChange(TimePoint::max());
    }
    co_await retryWhileOnMeek(tun, handler, tunnelBudget, opt);
  }
}

}  // namespace mv
