// Carries one local SOCKS connection through a tunnel stream.
#pragma once

#include "net/conn.hpp"
#include "proto/socks5_codec.hpp"

namespace mv {

// Writes `request` (re-encoded, no method negotiation) as the first thing on `tunnel`
// within `timeout`, then relays both ways with that idle limit. The remote proxy's reply
// reaches the local client as the first relayed bytes. Returns when the relay has ended,
// with both connections closed.
awaitable<void> TunnelTCP(SocksRequest request, ConnPtr local, ConnPtr tunnel, Duration timeout);

}  // namespace mv
