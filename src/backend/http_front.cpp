#include "backend/http_front.hpp"

#include "base/printf.hpp"
#include "net/host_port.hpp"
#include "net/http_wire.hpp"
#include "proto/socks5_codec.hpp"
#include "proto/socks5_copy_loop.hpp"

#include <boost/beast/http/field.hpp>

#include <charconv>

namespace mv {
namespace {

// The responses are read through a buffer of this size.
constexpr std::size_t kResponseBufferSize = 4096;

// A port written as decimal digits; anything else (including a number past 65535, which
// would otherwise wrap to an unrelated port) gives 0, which no destination accepts.
std::uint16_t PortNumber(std::string_view text) {
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc{} || end != text.data() + text.size()) return 0;
  return port;
}

http::Response StatusOnly(const http::Request& req, int status) {
  http::Response resp;
  resp.status = status;
  resp.reason = std::string(http::StatusText(status));
  resp.version = req.version;
  resp.contentLength = 0;
  resp.body = http::EmptyBody();
  return resp;
}

// The hijack function's body: the relay runs on the server's task for the connection.
awaitable<void> Relay(HTTPSocksChain chain, ConnPtr client, SocksConnPtr socks) {
  co_await chain.HTTPS(std::move(client), std::move(socks));
}

}  // namespace

HTTPSocksChain::HostPortText HTTPSocksChain::hostPort(const http::Request& req) {
  const std::string& field = req.url.host;
  if (auto hp = SplitHostPort(field)) return {hp->host, hp->port};
  std::string host = field;
  // A bracketed IPv6 literal without a port is still an address, not a name.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string port = "0";
  if (req.url.scheme == "http") port = "80";
  else if (req.url.scheme == "https") port = "443";
  return {std::move(host), std::move(port)};
}

awaitable<Result<SocksConnPtr>> HTTPSocksChain::dial(const http::Request& req) const {
  const HostPortText target = hostPort(req);
  auto dialed = co_await SocksDialer.Dial(SocksAddr);
  if (!dialed) co_return Fail(dialed.error().Wrap("fail to connect socks server: "));
  SocksConnPtr conn = *dialed;

  const SocksHost host = ParseHost(target.host);
  SocksRequest sreq;
  sreq.Cmd = kSocksCmdConnect;
  sreq.HostType = host.HostType;
  sreq.DstHost = host.Host;
  sreq.DstPort = PortNumber(target.port);
  auto written = co_await WriteSocksRequest(*conn, sreq);
  if (!written) {
    conn->Close();
    co_return Fail(*written.err);
  }
  auto reply = co_await ReadSocksReply(*conn);
  if (!reply) {
    conn->Close();
    co_return Fail(reply.error());
  }
  if (reply->Rep != kSocksRepSucceeded) {
    conn->Close();
    co_return Fail(ErrorKind::refused, Sprintf("Socks request failed: %X", static_cast<unsigned>(reply->Rep)));
  }
  co_return conn;
}

awaitable<Result<http::Response>> HTTPSocksChain::HTTP(const http::Request& req) const {
  auto dialed = co_await dial(req);
  if (!dialed) co_return Fail(dialed.error().Wrap("fail to connect socks server: "));
  SocksConnPtr conn = *dialed;

  // Origin form to the destination, with every header field as the client sent it. The
  // absolute URL names the host, whatever a Host field says.
  http::Request out = req;
  if (!req.url.host.empty()) out.host = req.url.host;
  out.deadline = kNoDeadline;
  // A request without a body goes without framing fields, as the client sent it.
  if (req.contentLength == 0 && req.header.find(boost::beast::http::field::content_length) == req.header.end())
    out.bodyStream = nullptr;
  auto sent = co_await http::WriteRequest(conn, out);
  if (!sent) {
    conn->Close();
    co_return Fail(sent.error().Wrap("fail to send request to socks server: "));
  }

  // One deadline for the whole response, headers and body.
  conn->SetReadDeadline(BudgetDeadline(conn->Timeout()));
  auto bc = std::make_shared<http::BufferedConn>(conn, kResponseBufferSize);
  // The connection belongs to the body: it closes once the body is finished with.
  http::BodyDone done = [conn](bool) { conn->Close(); };
  auto resp = co_await http::ReadResponse(bc, req.method, done);
  if (!resp) {
    conn->Close();
    co_return Fail(resp.error().Wrap("fail to read response from socks server: "));
  }
  co_return std::move(*resp);
}

awaitable<HTTPSocksChain::Connected> HTTPSocksChain::HTTPSConnect(const http::Request& req) const {
  auto dialed = co_await dial(req);
  Connected c;
  if (dialed) {
    c.resp = StatusOnly(req, 200);
    c.conn = *dialed;
  } else {
    c.resp = StatusOnly(req, 502);
  }
  co_return c;
}

awaitable<void> HTTPSocksChain::HTTPS(ConnPtr client, SocksConnPtr socks) const {
  co_await CopyLoopTimeout(std::move(client), std::move(socks), SocksDialer.Timeout);
}

awaitable<http::Response> SocksChainHooks::HTTP(http::Request& req, http::ProxyCtx&) const {
  auto resp = co_await Chain.HTTP(req);
  if (resp) co_return std::move(*resp);
  // The client learns only that forwarding failed; the reason stays here.
  http::Response failed = http::NewResponse(req, "text/plain", 502, "Failed to forward to SOCKS proxy");
  co_return failed;
}

awaitable<http::ConnectAction> SocksChainHooks::HTTPS(std::string, http::ProxyCtx& ctx) const {
  HTTPSocksChain::Connected c = co_await Chain.HTTPSConnect(ctx.Req);
  if (c.resp.status != 200) co_return http::ConnectAction::Reject();
  HTTPSocksChain chain = Chain;
  SocksConnPtr socks = c.conn;
  http::HijackFunc relay = [chain, socks](http::Request&, ConnPtr client, http::ProxyCtx&) {
    return Relay(chain, std::move(client), socks);
  };
  co_return http::ConnectAction::Hijack(std::move(relay));
}

std::shared_ptr<http::ProxyServer> NewSocksChainProxy(SocksChainHooks hooks) {
  auto h = std::make_shared<const SocksChainHooks>(std::move(hooks));
  http::PlainHook onRequest = [h](http::Request& req, http::ProxyCtx& ctx) { return h->HTTP(req, ctx); };
  http::ConnectHook onConnect = [h](std::string host, http::ProxyCtx& ctx) {
    return h->HTTPS(std::move(host), ctx);
  };
  return std::make_shared<http::ProxyServer>(std::move(onRequest), std::move(onConnect));
}

}  // namespace mv
