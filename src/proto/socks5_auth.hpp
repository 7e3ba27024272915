// SOCKS5 method negotiation. Only "no authentication required" (method 00) is offered or
// accepted.
#pragma once

#include "proto/socks5_conn.hpp"

namespace mv {

class ServerAuthenticator {
 public:
  virtual ~ServerAuthenticator() = default;
  virtual awaitable<Result<void>> ServerAuthenticate(SocksConnPtr conn) = 0;
};

class ClientAuthenticator {
 public:
  virtual ~ClientAuthenticator() = default;
  virtual awaitable<Result<void>> ClientAuthenticate(SocksConnPtr conn) = 0;
};

// Reads the client's greeting and selects method 00, or answers 05 FF when the client does
// not offer it. The read and write deadlines (now plus the connection's Timeout) stay set.
class AnonymousServerAuthenticator final : public ServerAuthenticator {
 public:
  awaitable<Result<void>> ServerAuthenticate(SocksConnPtr conn) override;
};

// Offers method 00 alone (05 01 00) and requires the server to select it. The deadlines
// stay set.
class AnonymousClientAuthenticator final : public ClientAuthenticator {
 public:
  awaitable<Result<void>> ClientAuthenticate(SocksConnPtr conn) override;
};

}  // namespace mv
