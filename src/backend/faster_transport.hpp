// The way back from meek. When the proxies the client knows stop answering (the service
// restarted them on new ports, say), the race falls through to meek, whose polled duplex
// carries a fraction of a direct proxy's throughput, and a working tunnel is never raced
// again. So while the dispatcher's tunnel is a meek one and the list names other proxies,
// this task races those again now and then, the first time with a fresh list from the
// control server, and hands a tunnel that connects to the dispatcher: new connections go
// there and the ones on meek finish where they are. Loop thread only.
#pragma once

#include "backend/socks_handle.hpp"
#include "backend/tunnel_connector.hpp"

#include <chrono>
#include <memory>

namespace mv {

struct FasterTransportOptions {
  // The wait before the first try after the dispatcher took a meek tunnel; it doubles
  // after every try that finds nothing, up to `maxRetry`.
  Duration firstRetry = std::chrono::minutes(2);
  Duration maxRetry = std::chrono::minutes(30);
};

// Runs for one backend start, until cancelled; idle while the tunnel is not a meek one.
awaitable<void> seekFasterTransport(std::shared_ptr<clientTunnelConnector> tun,
                                    std::shared_ptr<clientSocksHandler> handler,
                                    Duration tunnelBudget, FasterTransportOptions opt);

}  // namespace mv
