// Feeds arbitrary client bytes, cut into arbitrary pieces, to the HTTP server's request
// reading in both roles: the plain server (web UI, the reference service's origin and
// fronts), whose handler reads the body to its end or leaves it to the server, and the
// HTTP proxy, whose hooks read the body, answer, or take over a CONNECT. Every connection
// must end closed, with nothing on it but answers, whatever came in.
//
// The first input byte: bit 0 picks the role, bit 1 whether the handler reads the body
// (plain) or the CONNECT is taken over (proxy), bit 2 whether the answer streams; the rest
// is the size of the pieces the input arrives in. The other bytes are the client's.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "net/http_proxy_server.hpp"
#include "net/http_server.hpp"
#include "support/mem_conn.hpp"

namespace {

using namespace mv;
using mvtest::MemConn;

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Mode {
  bool proxy;
  bool readBody;  // plain: the handler reads the body; proxy: CONNECT is taken over
  bool stream;    // the answer goes out before its end is known
};

// What a request body held, as far as it could be read.
awaitable<std::string> BodySummary(const http::BodyPtr& body) {
  auto all = co_await body->ReadAll();
  co_return all ? "read " + std::to_string(all->size()) : "failed: " + all.error().message;
}

awaitable<void> Answer(http::ResponseWriter& w, std::string text, bool stream) {
  w.header().set("Content-Type", "text/plain");
  if (stream) {
    (void)co_await w.Flush();  // chunked, or to the end of the connection for HTTP/1.0
  }
  (void)co_await w.Write(text);
}

http::Handler PlainHandler(Mode m) {
  return [m](http::ResponseWriter& w, http::Request& r) -> awaitable<void> {
    std::string text = r.method + " " + r.target;
    if (m.readBody) text += " " + co_await BodySummary(r.bodyStream);
    co_await Answer(w, std::move(text), m.stream);
  };
}

std::shared_ptr<http::ProxyServer> NewProxy(Mode m) {
  auto onRequest = [](http::Request& req, http::ProxyCtx&) -> awaitable<http::Response> {
    auto text = co_await BodySummary(req.bodyStream);
    co_return http::NewResponse(req, "text/plain", 200, std::move(text));
  };
  auto onConnect = [m](std::string, http::ProxyCtx&) -> awaitable<http::ConnectAction> {
    if (!m.readBody) co_return http::ConnectAction::Reject();
    co_return http::ConnectAction::Hijack(
        [](http::Request&, ConnPtr client, http::ProxyCtx&) -> awaitable<void> {
          std::array<char, 512> buf;
          while (co_await client->Read(asio::buffer(buf))) {
          }
          client->Close();
        });
  };
  return std::make_shared<http::ProxyServer>(onRequest, onConnect);
}

awaitable<void> One(std::shared_ptr<MemConn> conn, Mode m, bool& finished) {
  if (m.proxy) co_await NewProxy(m)->ServeConn(conn);
  else co_await http::ServeConn(conn, PlainHandler(m));
  finished = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const bool quiet = [] {
    SetLogSink([](std::string_view) {});
    return true;
  }();
  (void)quiet;

  const Mode m{(data[0] & 1) != 0, (data[0] & 2) != 0, (data[0] & 4) != 0};
  const std::size_t piece = (data[0] >> 3) == 0 ? SIZE_MAX : (data[0] >> 3);
  asio::io_context ctx;
  auto conn = MemConn::Make(ctx.get_executor(),
                            std::string(reinterpret_cast<const char*>(data) + 1, size - 1), piece);
  bool finished = false;
  RunBlocking(ctx, One(conn, m, finished));
  Check(finished);  // a server that waits for more than it was given hangs
  Check(conn->closed());
  // What went back is answers, or nothing.
  Check(conn->written.empty() || conn->written.starts_with("HTTP/1."));
  return 0;
}
