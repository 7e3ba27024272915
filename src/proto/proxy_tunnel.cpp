/*
 * Sends the request down the tunnel before any relaying starts, so the far side sees it ahead of
 * the client's payload.
 */
#include "proto/proxy_tunnel.hpp"

#include "base/log.hpp"
#include "proto/socks5_copy_loop.hpp"

namespace mv {

awaitable<void> TunnelTCP(SocksRequest request, ConnPtr local, ConnPtr tunnel, Duration timeout) {
  tunnel->SetWriteDeadline(DeadlineIn(timeout));
  if (auto w = co_await WriteSocksRequest(*tunnel, request); !w) {
    Log("fail to write Request through tunnel: %s", *w.err);
    Log("timeout: %v", timeout);
    // The relay has not started, so both ends are closed here.
    local->Close();
    tunnel->Close();
    co_return;
  }
  co_await CopyLoopTimeout(local, tunnel, timeout);
}

}  // namespace mv
