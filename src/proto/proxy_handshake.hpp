// The credential handshake that opens every fresh proxy carrier, before the multiplexer:
// the client sends the proxy cookie as length-prefixed JSON, the proxy answers a status.
#pragma once

#include "model/records.hpp"
#include "net/conn.hpp"

namespace mv {

inline constexpr int kProxyStatusAccepted = 200;

// The 2-byte big-endian length of the cookie's JSON (one write), the JSON (a second
// write), then a 2-byte big-endian status: 200 accepts, anything else fails with that
// ErrorStatus. No deadline is set here.
awaitable<Result<void>> ClientInitializeData(ConnPtr conn, Cookie cookie);

// The same connection once the handshake succeeded. On failure the caller closes it.
awaitable<Result<ConnPtr>> CreateDataTunnel(ConnPtr conn, Cookie cookie);

}  // namespace mv
