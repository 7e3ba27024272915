// The client side: a TCP connection to a SOCKS5 server with the method negotiation done.
#pragma once

#include "proto/socks5_auth.hpp"

#include <chrono>
#include <functional>
#include <string>

namespace mv {

struct SocksDialer {
  // The connect time limit, and the budget of the connections it makes.
  Duration Timeout = std::chrono::seconds(300);
  // Runs on every new connection; none means no negotiation.
  std::shared_ptr<ClientAuthenticator> Auth = std::make_shared<AnonymousClientAuthenticator>();
  // Makes the connection to the server at the address within the time limit; none: TCP.
  // A server in the same process can be reached without a socket this way.
  using ConnectFn = std::function<awaitable<Result<ConnPtr>>(std::string, Duration)>;
  ConnectFn Connect;

  // Connects to the server at `address` ("host:port", or as `Connect` takes it) and
  // negotiates. Sends no request: the
  // caller writes it. On a failed negotiation the connection is closed.
  awaitable<Result<SocksConnPtr>> Dial(std::string address) const;
};

}  // namespace mv
