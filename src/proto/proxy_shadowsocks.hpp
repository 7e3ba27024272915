// A connection to a "shadowsocks" proxy: TCP, the Shadowsocks AEAD stream, then TLS.
#pragma once

#include "model/records.hpp"
#include "net/conn.hpp"
#include "proto/proxy_args.hpp"

namespace mv {

// TCP to Addr within `timeout`; the AEAD stream keyed with Key (URL-safe Base64; on bad
// input the bytes before it are used, which then fail the key-size check); TLS verified
// against CaCerts only with the host of Addr as name, without a deadline. The TCP
// connection is closed when a later step fails. Nothing is logged.
awaitable<Result<ConnPtr>> connectShadowsocks(Duration timeout, ProxyInfo proxy,
                                              ProxyExtraArg extra);

}  // namespace mv
