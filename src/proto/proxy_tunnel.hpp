// Carries one local SOCKS connection through a tunnel stream.
#pragma once

#include "net/conn.hpp"
#include "proto/socks5_codec.hpp"

#include <chrono>

namespace mv {

// How long a CONNECT waits for the application's first bytes after its answer, to send them
// in one write with the request: a client sends them at once, and a protocol whose server
// speaks first loses no more than this.
inline constexpr Duration kFirstBytesWait = std::chrono::milliseconds(10);

// Writes `request` (re-encoded, no method negotiation) as the first thing on `tunnel`
// within `timeout`, then relays both ways with that idle limit. A CONNECT is answered with
// success at once, its request goes with what the application sends within
// `firstBytesWait`, and the remote proxy's reply is read off the stream when it comes (a
// refusal is logged and closes both); for another command the remote proxy's reply reaches
// the local client as the first relayed bytes. Returns when the relay has ended, with both
// connections closed.
awaitable<void> TunnelTCP(SocksRequest request, ConnPtr local, ConnPtr tunnel, Duration timeout,
                          Duration firstBytesWait = kFirstBytesWait);

}  // namespace mv
