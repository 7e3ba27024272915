// The local HTTP proxy does no routing of its own: every request becomes a SOCKS5 CONNECT
// through the local SOCKS server, which chooses between the direct path and the tunnel.
#pragma once

#include "net/http_client.hpp"
#include "net/http_proxy_server.hpp"
#include "proto/socks5_conn.hpp"
#include "proto/socks5_dialer.hpp"

#include <memory>
#include <string>

namespace mv {

class HTTPSocksChain {
 public:
  mv::SocksDialer SocksDialer;  // its Timeout bounds every step and the relays' idle time
  std::string SocksAddr;        // the local SOCKS server, "host:port"

  // A SOCKS connection whose CONNECT to the request's host and port succeeded.
  awaitable<Result<SocksConnPtr>> dial(const http::Request& req) const;

  // Forwards a plain request (origin form, header fields as the client sent them) over a
  // SOCKS connection of its own. The response's body reads from that connection, which it
  // owns: closing the body closes it. The whole response must arrive within Timeout.
  awaitable<Result<http::Response>> HTTP(const http::Request& req) const;

  struct Connected {
    http::Response resp;  // 200 "200 OK" with `conn`, or 502 "502 Bad Gateway" without
    SocksConnPtr conn;
  };
  awaitable<Connected> HTTPSConnect(const http::Request& req) const;

  // Relays between the two until either direction ends or stays idle for Timeout; then both
  // are closed. It runs on the caller's task (the proxy server's task for the client's
  // connection), so closing the server ends it.
  awaitable<void> HTTPS(ConnPtr client, SocksConnPtr socks) const;

  struct HostPortText {
    std::string host;
    std::string port;
  };
  // The host and port a request is for: the URL's (or the CONNECT target's) "host:port",
  // or the host alone with the port of its scheme (http 80, https 443, otherwise 0).
  static HostPortText hostPort(const http::Request& req);
};

// The two hooks of the HTTP proxy server.
class SocksChainHooks {
 public:
  HTTPSocksChain Chain;

  // Always answers: the origin's response, or 502 "Failed to forward to SOCKS proxy".
  awaitable<http::Response> HTTP(http::Request& req, http::ProxyCtx& ctx) const;
  // Rejects the CONNECT (the client's connection is closed without an answer) unless the
  // SOCKS connection was made; then relays the client's raw connection over it.
  awaitable<http::ConnectAction> HTTPS(std::string host, http::ProxyCtx& ctx) const;
};

// A proxy server with both hooks applied to every request.
std::shared_ptr<http::ProxyServer> NewSocksChainProxy(SocksChainHooks hooks);

}  // namespace mv
