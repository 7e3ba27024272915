// An HTTP proxy server on the engine's server: every plain proxy request (absolute-form
// target) goes to one hook that returns the response to send, and every CONNECT goes to
// another hook that either rejects it or takes over the client's raw connection.
#pragma once

#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "net/tcp.hpp"

#include <functional>
#include <memory>
#include <string>

namespace mv::http {

// What a hook may know about the exchange it serves.
struct ProxyCtx {
  Request& Req;  // the request being served (for CONNECT, the CONNECT request)
};

// Answers a plain proxy request. The request's header fields are as the client sent them;
// its body streams from the client. The response's body is streamed to the client and then
// closed.
using PlainHook = std::function<awaitable<Response>(Request& req, ProxyCtx& ctx)>;

// Takes over a CONNECT client: called after "HTTP/1.0 200 OK" and an empty line went out,
// with the client's raw connection, which it owns from then on. Bytes the client sent
// after the CONNECT header come first from that connection. It is called even when the
// answer could not be written, so that it can release what it holds; the connection then
// fails at once.
using HijackFunc = std::function<awaitable<void>(Request& req, ConnPtr client, ProxyCtx& ctx)>;

struct ConnectAction {
  enum class Kind { reject, hijack };
  Kind kind = Kind::reject;
  HijackFunc hijack;

  // The client's connection is closed without an answer.
  static ConnectAction Reject() { return {}; }
  static ConnectAction Hijack(HijackFunc f) { return {Kind::hijack, std::move(f)}; }
};

// Decides about one CONNECT to `host` ("host:port" as the client wrote it).
using ConnectHook = std::function<awaitable<ConnectAction>(std::string host, ProxyCtx& ctx)>;

class ProxyServer {
 public:
  ProxyServer(PlainHook onRequest, ConnectHook onConnect);

  // Serves every connection accepted from `listener` on its own task, with keep-alive
  // between plain requests, until the listener is closed; then returns its error. A
  // request that is not a proxy request (origin-form target) gets 400. Connections being
  // served keep the hooks alive after the server object is gone. The time limits of `opt`
  // bind the wait for request heads and for more of a request body being relayed (give an
  // upload only the idle limit: one that keeps moving may take long); a response in
  // transfer or a CONNECT tunnel is not cut.
  awaitable<Result<void>> Serve(std::shared_ptr<TcpListener> listener, ServerOptions opt = {});
  // Serves the requests of one connection the same way, until it ends.
  awaitable<void> ServeConn(ConnPtr c, ServerOptions opt = {});

  struct Hooks {
    PlainHook onRequest;
    ConnectHook onConnect;
  };

 private:
  std::shared_ptr<const Hooks> hooks_;
};

// A response to `req` carrying `body` whole: `status`, Content-Type `contentType`, and the
// body's length as its content length.
Response NewResponse(const Request& req, std::string contentType, int status, std::string body);

}  // namespace mv::http
