// Turns one proxy entry of the proxy list into a connection ready for the credential
// handshake.
#pragma once

#include "base/task_group.hpp"
#include "model/records.hpp"
#include "net/conn.hpp"
#include "proto/proxy_args.hpp"

namespace mv {

// Type "shadowsocks" (TCP within `timeout`, AEAD, TLS) or "meek" (a domain-fronted duplex
// poll session), spelled exactly so; any other fails with "Unsupported proxy type".
// Nothing is logged: the caller logs per proxy. A transport with tasks of its own (meek)
// runs them in `owner`.
awaitable<Result<ConnPtr>> ConnectProxy(std::shared_ptr<TaskGroup> owner, Duration timeout,
                                        ProxyInfo proxy, ProxyExtraArg extra);

}  // namespace mv
