// The server and the pooled transport against each other over real TLS, and the server
// against raw clients (curl in http_server_curl_test.cpp).
#include "base/chan.hpp"
#include "net/http_router.hpp"
#include "net/http_server.hpp"
#include "net/http_transport.hpp"
#include "support/certs.hpp"
#include "support/hostile_http.hpp"
#include "support/loopback.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>

namespace mv::http {
namespace {

using namespace std::chrono_literals;

struct Certs {
  mvtest::KeyPair ca = mvtest::MakeCa("HTTP Test CA");
  mvtest::KeyPair leaf = mvtest::MakeLeaf(ca, {"127.0.0.1", "localhost"});
};

// Made once, on first use: the server's leaf and the client's root must come from the same CA, or
// the TLS handshake fails.
const Certs& TestCerts() {
  static Certs c;
  return c;
}

// A server on 127.0.0.1 (TLS unless `plain`); returns its listener.
std::shared_ptr<TcpListener> StartServer(const Executor& ex, Handler h, ServerOptions opt = {},
                                         bool plain = false) {
  // Port 0 lets the system pick a free port; UrlOf reads the real one back from the listener.
  auto l = TcpListener::Listen(ex, "127.0.0.1:0");
  EXPECT_TRUE(l);
  if (!plain) {
    auto ctx = NewTlsServerContext(TestCerts().leaf.certPem, TestCerts().leaf.keyPem);
    EXPECT_TRUE(ctx);
    opt.tls = *ctx;
  }
  auto listener = *l;
  // Serving runs in its own coroutine while the test goes on. The socket is already listening by
  // then, so a client may dial as soon as this function returns.
  Spawn(ex, [listener, h, opt]() -> awaitable<void> { co_await Serve(listener, h, opt); });
  return listener;
}

// Each call makes a new transport, so a test that counts idle connections starts from an empty
// pool. It trusts the test CA for TLS and is also used for plain http URLs.
std::shared_ptr<Transport> TestTransport() {
  Transport::Options o;
  o.dialTls = DefaultDialTls(TlsTrust::Roots(TestCerts().ca.certPem));
  return Transport::Make(std::move(o));
}

// `path` must bring its own leading slash, since it is put straight after the port. `tls` has the
// opposite sense of StartServer's `plain`: a server started with true needs false here.
std::string UrlOf(const std::shared_ptr<TcpListener>& l, std::string path, bool tls = true) {
  return (tls ? "https://" : "http://") + l->LocalAddr().address + path;
}

struct Fetched {
  int status = 0;
  std::string body;
  Header header;
};

// A bad URL, a failed round trip and a body that breaks off all come back as one error, so a
// caller sees success only after the whole body was read. Going through Client makes `timeout`
// cover the body as well as the head.
awaitable<Result<Fetched>> Fetch(RoundTripperPtr rt, std::string method, std::string url,
                                 Duration timeout = Duration::zero()) {
  auto req = Request::New(method, url);
  if (!req) co_return Fail(req.error());
  Client client(rt, timeout);
  auto r = co_await client.Do(*req);
  if (!r) co_return Fail(r.error());
  auto body = co_await r->body->ReadAll();
  if (!body) co_return Fail(body.error());
  co_return Fetched{r->status, *body, r->header};
}

// The handlers note the client's address and port. Two requests with the same value came over one
// connection, and a different port means a new dial.
TEST(HttpServer, KeepsConnectionsAliveAndPoolsThem) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto peers = std::make_shared<std::vector<std::string>>();
    Router router;
    router.Handle("/hello", [peers](ResponseWriter& w, Request& r) -> awaitable<void> {
      peers->push_back(r.remoteAddr);
      co_await w.Write("hi");
    });
    router.Handle("/bye", [peers](ResponseWriter& w, Request& r) -> awaitable<void> {
      peers->push_back(r.remoteAddr);
      w.header().set("Connection", "close");
      co_await w.Write("bye");
    });
    auto l = StartServer(ex, router.AsHandler());
    auto t = TestTransport();
    for (const char* path : {"/hello", "/hello", "/bye", "/hello", "/hello"}) {
      auto f = co_await Fetch(t, "GET", UrlOf(l, path));
      CO_ASSERT_TRUE(f);
      EXPECT_EQ(f->status, 200);
    }
    // The size is checked before the elements are used, as a missing request would make the
    // indexes below run past the end.
    CO_ASSERT_TRUE(peers->size() == 5);
    auto& p = *peers;
    EXPECT_EQ(p[0], p[1]);
    EXPECT_EQ(p[1], p[2]);  // the close comes with the answer to the third
    EXPECT_NE(p[2], p[3]);
    EXPECT_EQ(p[3], p[4]);
    // Two connections were used, but the first ended with /bye, so just the one that carried the
    // fourth and fifth requests is left idle.
    EXPECT_EQ(t->IdleCount(), 1u);
    l->Close();
  });
}

TEST(HttpServer, RoutesByExactPathAndSubtree) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    Router router;
    // The body gives both the route that ran and the path it saw, which shows that a subtree
    // handler gets the full path and not the part after its prefix.
    auto reply = [](std::string text) -> Handler {
      return [text](ResponseWriter& w, Request& r) -> awaitable<void> {
        auto out = text + ":" + r.url.path;
        co_await w.Write(out);
      };
    };
    // A pattern without a final slash matches that path alone, and one with it matches everything
    // below. The longest match wins: /p/static/deep/x fits two patterns and goes to "deep".
    router.Handle("/p/settings", reply("settings"));
    router.Handle("/p/static/", reply("static"));
    router.Handle("/p/static/deep/", reply("deep"));
    auto l = StartServer(ex, router.AsHandler());
    auto t = TestTransport();
    struct Case {
      const char* path;
      int status;
      const char* body;
    } cases[] = {
        {"/p/settings", 200, "settings:/p/settings"},
        {"/p/settings?x=1", 200, "settings:/p/settings"},
        {"/p/settings/", 404, "404 page not found\n"},
        {"/p/settings/more", 404, "404 page not found\n"},
        {"/p/static/css/a.css", 200, "static:/p/static/css/a.css"},
        {"/p/static/deep/x", 200, "deep:/p/static/deep/x"},
        {"/p/static", 301, ""},
        {"/", 404, "404 page not found\n"},
        {"/p", 404, "404 page not found\n"},
    };
    for (const auto& c : cases) {
      auto f = co_await Fetch(t, "GET", UrlOf(l, c.path));
      CO_ASSERT_TRUE(f);
      EXPECT_EQ(f->status, c.status) << c.path;
      EXPECT_EQ(f->body, c.body) << c.path;
      // A subtree's path without its final slash is redirected to the form with it. The client
      // hands the 301 back without following it, so the Location can be checked here.
      if (c.status == 301) {
        EXPECT_EQ(f->header["Location"], "/p/static/");
      }
      if (c.status == 404) {
        EXPECT_EQ(f->header["Content-Type"], "text/plain; charset=utf-8");
      }
    }
    l->Close();
  });
}

TEST(HttpServer, StreamsBodiesBothWays) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto go = std::make_shared<Chan<int>>(ex, 1);
    Router router;
    // A long poll: the first part goes out at once, the rest when the test says so.
    router.Handle("/poll", [go](ResponseWriter& w, Request&) -> awaitable<void> {
      // The flush sends the first part before the handler waits on `go`. If it were held back, the
      // client's first Read would wait for data while the handler waited for the client.
      co_await w.Write("first|");
      co_await w.Flush();
      co_await go->Recv();
      co_await w.Write("second");
    });
    router.Handle("/upload", [](ResponseWriter& w, Request& r) -> awaitable<void> {
      auto body = co_await r.bodyStream->ReadAll();
      std::string out;
      if (!body) out = body.error().message;
      else out = std::to_string(body->size()) + (r.contentLength < 0 ? " chunked" : " sized");
      co_await w.Write(out);
    });
    auto l = StartServer(ex, router.AsHandler());
    auto t = TestTransport();

    auto req = Request::New("GET", UrlOf(l, "/poll"));
    CO_ASSERT_TRUE(req);
    // Fetch would not do here: it reads the body to its end, and the end comes only after the Send
    // further down.
    auto r = co_await t->RoundTrip(*req);
    CO_ASSERT_TRUE(r);
    // The handler set no Content-Length, so the client learns the length as -1, unknown.
    EXPECT_EQ(r->contentLength, -1);
    std::array<char, 64> buf;
    auto n = co_await r->body->Read(asio::buffer(buf));
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf.data(), *n), "first|");
    co_await go->Send(1);
    auto rest = co_await r->body->ReadAll();
    CO_ASSERT_TRUE(rest);
    EXPECT_EQ(*rest, "second");

    std::string big(300 * 1024, 'x');
    // The same 307200 bytes go up twice, first with length -1 and then with the true length. The
    // handler's answer, "307200 chunked" or "307200 sized", tells how the server saw the framing.
    for (bool chunked : {true, false}) {
      auto up = Request::New("POST", UrlOf(l, "/upload"));
      CO_ASSERT_TRUE(up);
      up->bodyStream = BytesBody(big);
      up->contentLength = chunked ? -1 : static_cast<std::int64_t>(big.size());
      auto ur = co_await t->RoundTrip(*up);
      CO_ASSERT_TRUE(ur);
      auto text = co_await ur->body->ReadAll();
      CO_ASSERT_TRUE(text);
      EXPECT_EQ(*text, std::to_string(big.size()) + (chunked ? " chunked" : " sized"));
    }
    l->Close();
  });
}

TEST(HttpServer, HijackReplaysBytesReadAhead) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    Handler h = [](ResponseWriter& w, Request& r) -> awaitable<void> {
      EXPECT_EQ(r.method, "CONNECT");
      EXPECT_EQ(r.url.host, "blocked.test:443");
      // From here on the handler owns the connection: it writes the status line itself and must
      // close it, which is what ends the client's read loop below.
      auto c = w.Hijack();
      CO_ASSERT_TRUE(c);
      ConnPtr conn = *c;
      co_await conn->Write(asio::buffer(std::string_view("HTTP/1.0 200 OK\r\n\r\n")));
      std::array<char, 64> buf;
      // EARLY may already sit in the server's buffer behind the request head. The hijacked
      // connection has to give those bytes first, or this Read would wait for data that has
      // already come.
      auto n = co_await conn->Read(asio::buffer(buf));
      CO_ASSERT_TRUE(n);
      co_await conn->Write(asio::buffer(buf.data(), *n));
      conn->Close();
    };
    auto l = StartServer(ex, h, {}, true);
    auto c = co_await DialTcp(l->LocalAddr().address);
    CO_ASSERT_TRUE(c);
    // The first bytes of the tunnel arrive together with the request.
    std::string_view hello = "CONNECT blocked.test:443 HTTP/1.1\r\nHost: blocked.test:443\r\n\r\nEARLY";
    co_await (*c)->Write(asio::buffer(hello));
    std::string got;
    std::array<char, 256> buf;
    for (;;) {
      auto n = co_await (*c)->Read(asio::buffer(buf));
      if (!n) break;
      got.append(buf.data(), *n);
    }
    EXPECT_EQ(got, "HTTP/1.0 200 OK\r\n\r\nEARLY");
    l->Close();
  });
}

TEST(HttpServer, RejectsOversizedAndMalformedRequests) {
  struct Case {
    const char* what;
    std::string wire;
    const char* reply;
  } cases[] = {
      {"oversized header", "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(4096, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"no Host on HTTP/1.1", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
  };
  // Each case gets its own loop and server, so a refusal in one cannot affect the next.
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    mvtest::Run([&tc](Executor ex) -> awaitable<void> {
      bool called = false;
      Handler h = [&called](ResponseWriter&, Request&) -> awaitable<void> {
        called = true;
        co_return;
      };
      ServerOptions opt;
      // The first case sends a field of 4096 bytes, well over this limit, while the heads of the
      // other two fit and fail for their form.
      opt.maxHeaderBytes = 1024;
      auto l = StartServer(ex, h, opt, true);
      auto c = co_await DialTcp(l->LocalAddr().address);
      CO_ASSERT_TRUE(c);
      co_await (*c)->Write(asio::buffer(tc.wire));
      std::string got;
      std::array<char, 256> buf;
      // The loop ends when the server closes the connection, so the test also requires that a
      // refused client is not kept waiting.
      for (;;) {
        auto n = co_await (*c)->Read(asio::buffer(buf));
        if (!n) break;
        got.append(buf.data(), *n);
      }
      EXPECT_TRUE(got.starts_with(tc.reply)) << got;
      EXPECT_FALSE(called);
      l->Close();
    });
  }
}

// Every hostile head gets its answer (or a closed connection) and the same server then
// serves a normal request; a field of 32 KiB with its name still reaches the handler.
TEST(HttpServer, HostileHeadsAreRefusedAndTheServerGoesOn) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    Handler h = [](ResponseWriter& w, Request& r) -> awaitable<void> {
      auto fit = r.header.find("X-Fit");
      std::string text = fit == r.header.end() ? "served" : std::to_string(fit->value().size());
      co_await w.Write(text);
    };
    auto l = StartServer(ex, h, {}, true);
    auto t = TestTransport();
    for (const auto& tc : mvtest::HostileRequests("h.test")) {
      auto dialed = co_await DialTcp(l->LocalAddr().address);
      CO_ASSERT_TRUE(dialed);
      ConnPtr c = *dialed;
      auto got = co_await mvtest::SendRaw(c, tc);
      // CheckAnswer gives an empty string when the answer is the expected one, and otherwise a
      // text that the failure message shows.
      EXPECT_EQ(mvtest::CheckAnswer(tc, got), "") << tc.what;
      auto f = co_await Fetch(t, "GET", UrlOf(l, "/", false));
      CO_ASSERT_TRUE(f);
      EXPECT_EQ(f->body, "served") << tc.what;
    }
    auto req = Request::New("GET", UrlOf(l, "/", false));
    CO_ASSERT_TRUE(req);
    // The name X-Fit takes 5 bytes, so a value of 32768 - 5 = 32763 makes name and value together
    // exactly 32 KiB. The handler answers with the size of the value it got.
    req->header.set("X-Fit", std::string(32 * 1024 - 5, 'v'));
    auto r = co_await t->RoundTrip(*req);
    CO_ASSERT_TRUE(r);
    auto body = co_await r->body->ReadAll();
    EXPECT_EQ(body.value_or(""), std::to_string(32 * 1024 - 5));
    l->Close();
  });
}

// A hostile response fails the round trip, and the transport goes on to the next server.
TEST(HttpServer, HostileResponsesFailTheRoundTrip) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    Handler h = [](ResponseWriter& w, Request&) -> awaitable<void> { co_await w.Write("fine"); };
    auto good = StartServer(ex, h, {}, true);
    auto t = TestTransport();
    // One transport is used for both servers throughout, so state left over from a bad response
    // would show in the good fetch after it. Fetch fails whether the head or the body is at fault,
    // so the cases need no telling apart.
    for (const auto& tc : mvtest::HostileResponses()) {
      auto bad = mvtest::StartScriptedServer(ex, tc.wire);
      auto f = co_await Fetch(t, "GET", UrlOf(bad, "/", false));
      EXPECT_FALSE(f) << tc.what;
      bad->Close();
      auto ok = co_await Fetch(t, "GET", UrlOf(good, "/", false));
      CO_ASSERT_TRUE(ok);
      EXPECT_EQ(ok->body, "fine");
    }
    good->Close();
  });
}

TEST(HttpServer, WholeRequestTimeLimitCoversTheBody) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto release = std::make_shared<Chan<int>>(ex, 8);
    Router router;
    router.Handle("/stall-body", [release](ResponseWriter& w, Request&) -> awaitable<void> {
      w.header().set("Content-Length", "10");
      co_await w.Write("12345");
      // Sends the head and 5 of the 10 promised bytes before stalling. Without the flush the
      // client might still be waiting for the head, and the limit would not be tried on the body.
      co_await w.Flush();
      co_await release->Recv();
    });
    router.Handle("/stall-header", [release](ResponseWriter&, Request&) -> awaitable<void> {
      co_await release->Recv();
    });
    auto l = StartServer(ex, router.AsHandler());
    auto t = TestTransport();
    for (const char* path : {"/stall-body", "/stall-header"}) {
      auto f = co_await Fetch(t, "GET", UrlOf(l, path), 100ms);
      CO_ASSERT_FALSE(f);
      EXPECT_TRUE(f.error().IsTimeout()) << path << ": " << f.error().message;
    }
    // One message for each of the two handlers still waiting in Recv, so that they can return.
    for (int i = 0; i < 2; ++i) co_await release->Send(1);
    l->Close();
  });
}

TEST(HttpServer, ConnectionsTheServerClosesLeaveThePool) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto peers = std::make_shared<std::vector<std::string>>();
    Handler h = [peers](ResponseWriter& w, Request& r) -> awaitable<void> {
      peers->push_back(r.remoteAddr);
      co_await w.Write("ok");
    };
    ServerOptions opt;
    opt.idleTimeout = 20ms;  // the server drops kept connections quickly
    auto l = StartServer(ex, h, opt);
    auto t = TestTransport();
    // A POST is never sent twice, so it must not meet a connection the server has dropped.
    for (const char* method : {"GET", "POST", "GET"}) {
      auto f = co_await Fetch(t, method, UrlOf(l, "/"));
      CO_ASSERT_TRUE(f);
      EXPECT_EQ(f->body, "ok");
      EXPECT_EQ(t->IdleCount(), 1u);
      // The transport has to notice the server's close with no request to prompt it. This polls
      // for up to 100 times 5 ms, far longer than the 20 ms idle limit, and stops early once the
      // pool is empty.
      for (int i = 0; i < 100 && t->IdleCount() > 0; ++i) co_await Sleep(5ms);
      EXPECT_EQ(t->IdleCount(), 0u);
    }
    CO_ASSERT_TRUE(peers->size() == 3);
    // Three different client addresses mean that no request was sent over an earlier connection.
    EXPECT_EQ(std::set<std::string>(peers->begin(), peers->end()).size(), 3u);
    l->Close();
  });
}

TEST(HttpServer, UnsupportedSchemesAndMissingHosts) {
  // No server is started, as both requests must fail without one. Fetch passes the first error on,
  // so the texts are checked whichever step refuses.
  mvtest::Run([](Executor) -> awaitable<void> {
    auto t = TestTransport();
    auto ftp = co_await Fetch(t, "GET", "ftp://h.test/x");
    CO_ASSERT_FALSE(ftp);
    EXPECT_EQ(ftp.error().message, R"(unsupported protocol scheme "ftp")");
    auto nohost = co_await Fetch(t, "GET", "http:///x");
    CO_ASSERT_FALSE(nohost);
    EXPECT_EQ(nohost.error().message, "http: no Host in request URL");
  });
}

}  // namespace
}  // namespace mv::http
