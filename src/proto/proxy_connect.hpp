// Turns one proxy entry of the proxy list into a connection ready for the credential
// handshake.
#pragma once

#include "model/records.hpp"
#include "net/conn.hpp"
#include "proto/proxy_args.hpp"

namespace mv {

// Type "shadowsocks" (TCP within `timeout`, AEAD, TLS) or "meek" (a domain-fronted duplex
// poll session), spelled exactly so; any other fails with "Unsupported proxy type".
// Nothing is logged: the caller logs per proxy.
awaitable<Result<ConnPtr>> ConnectProxy(Duration timeout, ProxyInfo proxy, ProxyExtraArg extra);

}  // namespace mv
