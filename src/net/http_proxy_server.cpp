#include "net/http_proxy_server.hpp"

#include "net/host_port.hpp"

#include <boost/beast/http/field.hpp>

#include <string_view>
#include <vector>

namespace mv::http {
namespace beast_http = boost::beast::http;

namespace {

using HooksPtr = std::shared_ptr<const ProxyServer::Hooks>;

constexpr std::string_view kConnectEstablished = "HTTP/1.0 200 OK\r\n\r\n";
constexpr std::size_t kRelayBufferSize = 32 * 1024;

// Sends `resp` to the client: its status, its header fields (the writer frames the body
// itself), and its body as it arrives, which is then closed.
awaitable<void> SendResponse(ResponseWriter& w, Response resp) {
  for (const auto& f : resp.header) {
    if (f.name() == beast_http::field::transfer_encoding) continue;
    w.header().insert(f.name_string(), f.value());
  }
  if (resp.contentLength >= 0 && w.header().find(beast_http::field::content_length) == w.header().end())
    w.header().set(beast_http::field::content_length, std::to_string(resp.contentLength));
  w.WriteHeader(resp.status);

  std::vector<char> buf(kRelayBufferSize);
  bool cut = false;
  for (;;) {
    auto n = co_await resp.body->Read(asio::buffer(buf));
    if (!n) {
      cut = !n.error().Is(ErrorKind::eof);
      break;
    }
    if (!co_await w.Write(asio::buffer(buf.data(), *n))) break;  // the client has gone
    // A slow body (a long poll, a stream of events) reaches the client as it comes.
    if (!co_await w.Flush()) break;
  }
  resp.body->Close();
  if (cut) w.Abort();
}

awaitable<void> HandlePlain(HooksPtr hooks, ResponseWriter& w, Request& r) {
  ProxyCtx ctx{r};
  Response resp = co_await hooks->onRequest(r, ctx);
  co_await SendResponse(w, std::move(resp));
}

awaitable<void> HandleConnect(HooksPtr hooks, ResponseWriter& w, Request& r) {
  ProxyCtx ctx{r};
  std::string host = r.url.host;
  ConnectAction action = co_await hooks->onConnect(host, ctx);
  auto client = w.Hijack();
  if (!client) co_return;  // nothing has been written yet, so this does not happen
  ConnPtr conn = *client;
  if (action.kind == ConnectAction::Kind::reject) {
    conn->Close();
    co_return;
  }
  auto answered = co_await conn->Write(asio::buffer(kConnectEstablished.data(), kConnectEstablished.size()));
  if (!answered) conn->Close();
  co_await action.hijack(r, conn, ctx);
}

// "host:port", "[v6]:port" or a host alone, with nothing named as the host. A dial would
// take the empty name for this machine; an http URI must not have one (RFC 9110 4.2.1).
bool EmptyHost(std::string_view field) {
  if (auto hp = SplitHostPort(field)) return hp->host.empty();
  return field.empty() || field == "[]";
}

awaitable<void> Handle(HooksPtr hooks, ResponseWriter& w, Request& r) {
  const bool connect = r.method == "CONNECT";
  if (!connect && r.url.scheme.empty()) {
    co_await ErrorReply(w, "This is a proxy server: it only serves requests for absolute URLs and CONNECT.", 400);
  } else if (EmptyHost(r.url.host)) {
    // The connection ends here: after a CONNECT the client may already be sending tunnel
    // bytes, which must not be read as requests.
    w.header().set(beast_http::field::connection, "close");
    co_await ErrorReply(w, "The request names no host to connect to.", 400);
  } else if (connect) {
    co_await HandleConnect(std::move(hooks), w, r);
  } else {
    co_await HandlePlain(std::move(hooks), w, r);
  }
}

Handler HandlerOf(HooksPtr hooks) {
  return [hooks](ResponseWriter& w, Request& r) { return Handle(hooks, w, r); };
}

}  // namespace

ProxyServer::ProxyServer(PlainHook onRequest, ConnectHook onConnect)
    : hooks_(std::make_shared<const Hooks>(Hooks{std::move(onRequest), std::move(onConnect)})) {}

// The handler is named, not a temporary of the co_await expression: GCC 12 destroys those
// twice.
awaitable<Result<void>> ProxyServer::Serve(std::shared_ptr<TcpListener> listener, ServerOptions opt) {
  Handler handler = HandlerOf(hooks_);
  co_return co_await http::Serve(std::move(listener), std::move(handler), opt);
}

awaitable<void> ProxyServer::ServeConn(ConnPtr c, ServerOptions opt) {
  Handler handler = HandlerOf(hooks_);
  co_await http::ServeConn(std::move(c), std::move(handler), opt);
}

Response NewResponse(const Request& req, std::string contentType, int status, std::string body) {
  Response resp;
  resp.status = status;
  resp.reason = std::string(StatusText(status));
  resp.version = req.version;
  resp.header.set(beast_http::field::content_type, contentType);
  resp.contentLength = static_cast<std::int64_t>(body.size());
  resp.body = BytesBody(std::move(body));
  return resp;
}

}  // namespace mv::http
