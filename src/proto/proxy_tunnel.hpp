// Carries one local SOCKS connection through a tunnel stream.
#pragma once

#include "net/conn.hpp"
#include "proto/socks5_codec.hpp"

namespace mv {

// Writes `request` (re-encoded, no method negotiation) as the first thing on `tunnel`
// within `timeout`, answers the local client with success at once, then relays both ways
// with that idle limit. The remote proxy's reply is read off the stream when it comes; a
// refusal is logged and closes both. Returns when the relay has ended, with both
// connections closed.
awaitable<void> TunnelTCP(SocksRequest request, ConnPtr local, ConnPtr tunnel, Duration timeout);

}  // namespace mv
