// A connection to a "meek" proxy: a duplex poll session over domain-fronted HTTPS.
#pragma once

#include "model/records.hpp"
#include "net/conn.hpp"
#include "proto/meek_session.hpp"
#include "proto/proxy_args.hpp"

#include <chrono>

namespace mv {

// The session's transports; tests shorten them.
struct MeekDialSettings {
  // TCP connect and TLS handshake: a blackholed front is given up soon enough to try the next.
  Duration dialTimeout = std::chrono::seconds(10);
  Duration keepAlive = std::chrono::minutes(30);
  Duration writeTimeout = std::chrono::seconds(60);
  Duration readTimeout = std::chrono::seconds(60);
  meek::MeekTimings session;
};

// Front = the URL of the front the requests go to; Addr = the Host of every request (the
// meek server behind the front). TLS to the front trusts the system's roots plus
// CaCertsBytes, with the front's host as name. The session handshake completes before
// this returns. `timeout` is not used: the dial settings bound each step.
// The session's tasks run in `owner`.
awaitable<Result<ConnPtr>> connectMeek(std::shared_ptr<TaskGroup> owner, Duration timeout,
                                       ProxyInfo proxy, ProxyExtraArg extra,
                                       MeekDialSettings settings = {});

}  // namespace mv
