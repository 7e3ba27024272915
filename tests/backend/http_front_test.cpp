// The HTTP proxy front between real curl, a real SOCKS5 server and real origins (plain HTTP,
// and TLS for CONNECT), plus raw clients where the exact bytes matter.
#include "backend/http_front.hpp"
#include "base/chan.hpp"
#include "proto/proxy_tunnel.hpp"
#include "net/http_server.hpp"
#include "net/tls.hpp"
#include "proto/socks5_server.hpp"
#include "proto/socks5_test_handlers.hpp"
#include "support/certs.hpp"
#include "support/hostile_http.hpp"
#include "support/loopback.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <random>

namespace mv {
namespace {

using namespace std::chrono_literals;

// Negotiates, records the request and answers it with reply code `rep`, without connecting
// anywhere.
class ReplyingHandler final : public socks5::Handler {
 public:
  void Quit() override {}
  // Never dials the named destination, so every exchange ends at the reply and the connection
  // closes on each path. A failed negotiation or an unreadable request leaves `requests` unchanged
  // and sends no reply.
  awaitable<void> ServeSocks(SocksConnPtr conn) override {
    AnonymousServerAuthenticator auth;
    if (co_await auth.ServerAuthenticate(conn)) {
      if (auto req = co_await ReadSocksRequest(*conn)) {
        requests.push_back(*req);
        const SocksReply reply{rep, kSocksAtypIPv4, "0.0.0.0", 0};
        co_await WriteSocksReply(*conn, reply);
      }
    }
    conn->Close();
  }

  // Read at the moment of answering, so a test can change it between dials without a new server.
  // With the default 5 the dialer's error ends in "5", which looks the same in decimal and
  // hexadecimal; telling the two apart takes a value such as 0x1a.
  std::uint8_t rep = 5;
  std::vector<SocksRequest> requests;
};

// Negotiates, reads the request and carries it through a tunnel stream as the SOCKS handler
// does; the stream's far end goes to `farEnds`, for the test to play the remote proxy.
class TunnellingHandler final : public socks5::Handler {
 public:
  explicit TunnellingHandler(Executor ex) : farEnds(std::make_shared<Chan<std::shared_ptr<TcpConn>>>(ex, 8)) {}
  void Quit() override {}
  awaitable<void> ServeSocks(SocksConnPtr conn) override {
    AnonymousServerAuthenticator auth;
    if (!co_await auth.ServerAuthenticate(conn)) co_return conn->Close();
    auto req = co_await ReadSocksRequest(*conn);
    if (!req) co_return conn->Close();
    auto [tunnel, far] = co_await mvtest::TcpPair();
    co_await farEnds->Send(far);
    co_await TunnelTCP(*req, conn, tunnel, 10s);
  }

  std::shared_ptr<Chan<std::shared_ptr<TcpConn>>> farEnds;
};

// What the plain origin saw of the last request.
struct Seen {
  std::string target;
  std::string host;
  std::string proxyConnection;
};

// The origin's resources: "/hello" answers "hello", "/echo" sends back the request body,
// "/trickle" and "/trickle-sized" send one byte every 50 ms for two seconds (chunked, or
// with a Content-Length).
http::Handler OriginHandler(std::shared_ptr<Seen> seen) {
  // The closure shares ownership of `seen` with the fixture and overwrites it on each request, so
  // after one curl run with two URLs only the second is visible.
  return [seen](http::ResponseWriter& w, http::Request& r) -> awaitable<void> {
    seen->target = r.target;
    seen->host = r.host;
    auto pc = r.header.find("Proxy-Connection");
    // A missing header and an empty one both end up as "".
    seen->proxyConnection = pc == r.header.end() ? "" : std::string(pc->value());
    const std::string path = r.url.path;
    if (path == "/echo") {
      auto body = co_await r.bodyStream->ReadAll();
      // A failed read still produces an answer, so a broken upload shows up as a body mismatch in
      // the test that compares the echo.
      std::string echo = "read failed";
      if (body) echo = std::move(*body);
      co_await w.Write(echo);
    } else if (path == "/trickle" || path == "/trickle-sized") {
      constexpr int kBytes = 40;
      if (path == "/trickle-sized") w.header().set("Content-Length", std::to_string(kBytes));
      for (int i = 0; i < kBytes; ++i) {
        // The flush pushes each byte out on its own; without it the bytes could wait in a buffer
        // and a client cut off early might see none. A failed write or flush means the peer is
        // gone, so the handler stops instead of sleeping through the remaining rounds.
        if (!co_await w.Write("a") || !co_await w.Flush()) co_return;
        co_await Sleep(50ms);
      }
    } else {
      co_await w.Write("hello");
    }
  };
}

// Port 0 lets the system pick a free port, so servers never collide; callers read the real one
// from port() or LocalAddr(). Failure is thrown, because a test cannot go on without its listener.
std::shared_ptr<TcpListener> Listen(const Executor& ex) {
  auto l = TcpListener::Listen(ex, "127.0.0.1:0");
  if (!l) throw std::runtime_error(l.error().message);
  return *l;
}

// Serving runs in a task of its own, so set-up continues at once.
void StartHttpServer(const Executor& ex, std::shared_ptr<TcpListener> l, http::Handler h,
                     http::ServerOptions opt) {
  Spawn(ex, [l, h, opt]() -> awaitable<void> { co_await http::Serve(l, h, opt); });
}

struct CurlResult {
  // Stays -1 when the shell could not be started, and is also -1 when the command did not exit
  // normally, so a check for 0 fails in both cases.
  int exit = -1;
  std::string out;  // standard output only
};

// The arguments pass through a shell, so callers must quote what the shell would interpret. The
// call blocks until curl exits, so it belongs on the test's thread: the servers curl talks to run
// on the loop and could not answer if the loop were waiting here.
CurlResult Curl(const std::string& args) {
  // --noproxy '' keeps a NO_PROXY of the environment from bypassing the proxy under test.
  std::string cmd = "curl -sS --noproxy '' --max-time 20 " + args + " 2>/dev/null";
  std::FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  CurlResult r;
  char buf[65536];
  // Appends by count, so NUL bytes in a binary body survive, and reads to the end before pclose so
  // that curl is not left writing into a full pipe.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  int st = pclose(p);
  r.exit = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

class HttpFront : public testing::Test {
 protected:
  void SetUp() override {
    // Skipping here leaves `origin_` null, which TearDown takes as the sign that the loop was
    // never started.
    if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is missing";
    std::ofstream(dir_.path / "ca.pem") << ca_.certPem;
    loop_.Start();
    // RunSync returns only after the whole block has run, so each listener has its port before the
    // proxy or a test asks for an address.
    loop_.RunSync([this]() -> awaitable<void> {
      auto ex = co_await CurrentExecutor();
      origin_ = Listen(ex);
      StartHttpServer(ex, origin_, OriginHandler(seen_), {});
      tlsOrigin_ = Listen(ex);
      // The certificate names both hosts the tests use, so curl can verify it under either one.
      auto leaf = mvtest::MakeLeaf(ca_, {"localhost", "127.0.0.1"});
      auto tls = NewTlsServerContext(leaf.certPem, leaf.keyPem);
      if (!tls) throw std::runtime_error(tls.error().message);
      http::ServerOptions opt;
      opt.tls = *tls;
      StartHttpServer(ex, tlsOrigin_, OriginHandler(seen_), opt);
      echo_ = mvtest::StartEchoServer(ex);

      socksListener_ = Listen(ex);
      socksHandler_ = std::make_shared<mvtest::ConnectHandler>(true);
      auto socks = socks5::NewServer(ex, "", 10s, socksHandler_);
      Spawn(ex, [socks, l = socksListener_]() -> awaitable<void> { co_await socks->Serve(l); });
    });
    // Comes after the block above because it needs the SOCKS listener's address and makes its own
    // RunSync call, which must not wait on the loop from inside the loop.
    proxy_ = StartProxy(socksListener_->LocalAddr().String(), 10s);
  }

  void TearDown() override {
    // GoogleTest runs TearDown even for a skipped test.
    if (!origin_) return;
    loop_.RunSync([this]() -> awaitable<void> {
      const std::vector<std::shared_ptr<TcpListener>> all = {origin_, tlsOrigin_, echo_, socksListener_, proxy_};
      // Set-up may have thrown halfway, so later listeners can still be null.
      for (const auto& l : all)
        if (l) l->Close();
      co_return;
    });
    // Last, because the closing above has to run on the loop.
    loop_.Stop();
  }

  // An HTTP proxy front chained to the SOCKS server at `socksAddr`.
  std::shared_ptr<TcpListener> StartProxy(std::string socksAddr, Duration timeout, http::ServerOptions opt = {}) {
    return loop_.RunSync([socksAddr, timeout, opt]() -> awaitable<std::shared_ptr<TcpListener>> {
      auto ex = co_await CurrentExecutor();
      SocksDialer dialer;
      dialer.Timeout = timeout;
      auto server = NewSocksChainProxy(SocksChainHooks{HTTPSocksChain{dialer, socksAddr}});
      auto l = Listen(ex);
      Spawn(ex, [server, l, opt]() -> awaitable<void> { co_await server->Serve(l, opt); });
      co_return l;
    });
  }

  // The trailing space lets callers append further curl options directly.
  std::string proxyOpt(const std::shared_ptr<TcpListener>& proxy) const {
    return "-x http://" + proxy->LocalAddr().String() + " ";
  }
  std::string url(const std::shared_ptr<TcpListener>& l, const std::string& path,
                  const std::string& host = "127.0.0.1", const std::string& scheme = "http") const {
    return scheme + "://" + host + ":" + std::to_string(l->port()) + path;
  }

  // Sends `bytes` to the proxy on a raw connection, then reads until `want` bytes arrived
  // or the connection ends.
  std::string RawExchange(std::string bytes, std::size_t want) {
    return loop_.RunSync([this, bytes, want]() -> awaitable<std::string> {
      auto c = co_await DialTcp(proxy_->LocalAddr().String(), 5s);
      if (!c) co_return "dial failed";
      ConnPtr conn = *c;
      // One deadline covers the write and all reads together, so a silent proxy ends the exchange
      // after five seconds instead of hanging the test.
      conn->SetDeadline(DeadlineIn(5s));
      co_await conn->Write(asio::buffer(bytes));
      std::string got;
      std::array<char, 4096> buf;
      // `want` is a minimum: the last read may bring more, and those extra bytes are kept so that
      // an exact comparison notices them.
      while (got.size() < want) {
        auto n = co_await conn->Read(asio::buffer(buf));
        // End of stream, error and timeout look alike to the caller: it gets whatever had arrived,
        // possibly "".
        if (!n) break;
        got.append(buf.data(), *n);
      }
      conn->Close();
      co_return got;
    });
  }

  // Declared first and so destroyed last, after the listeners and handlers that were used on it.
  Loop loop_;
  mvtest::TempDir dir_;
  mvtest::KeyPair ca_ = mvtest::MakeCa("Front Test CA");
  // Written by the origin's handler on the loop, so tests read it through RunSync rather than
  // directly.
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::shared_ptr<TcpListener> origin_, tlsOrigin_, echo_, socksListener_, proxy_;
  std::shared_ptr<mvtest::ConnectHandler> socksHandler_;
};

TEST_F(HttpFront, ForwardsPlainRequestsInOriginFormWithTheirHeaders) {
  // Two requests on one kept-alive client connection, each over a SOCKS connection of its own.
  auto r = Curl(proxyOpt(proxy_) + "-H 'Proxy-Connection: Keep-Alive' " + url(origin_, "/hello?x=1") +
                " " + url(origin_, "/hello", "localhost"));
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out, "hellohello");
  // Holds the second request only, hence the target without a query and the "localhost" host.
  auto seen = loop_.RunSync([this]() -> awaitable<Seen> { co_return *seen_; });
  EXPECT_EQ(seen.target, "/hello");
  EXPECT_EQ(seen.host, "localhost:" + std::to_string(origin_->port()));
  EXPECT_EQ(seen.proxyConnection, "Keep-Alive");
  auto requests = loop_.RunSync([this]() -> awaitable<std::vector<SocksRequest>> {
    co_return socksHandler_->requests;
  });
  const std::uint16_t port = origin_->port();
  // Two entries show that the second request did not reuse the first one's SOCKS connection. The
  // name "localhost" arrives unresolved, while the IPv4 literal is expected with the IPv6 address
  // type, as in the table of the chain test below.
  EXPECT_EQ(requests, (std::vector<SocksRequest>{{kSocksCmdConnect, kSocksAtypIPv6, "127.0.0.1", port},
                                                 {kSocksCmdConnect, kSocksAtypDomain, "localhost", port}}));

  // The later --noproxy '*' overrides the empty one that Curl() adds, so curl contacts the front
  // directly as if it were an ordinary web server. Only the first 20 characters of the answer are
  // compared.
  EXPECT_EQ(Curl("--noproxy '*' " + url(proxy_, "/hello")).out.substr(0, 20), "This is a proxy serv")
      << "a request for the proxy's own resources is refused";
}

TEST_F(HttpFront, UploadsArriveByteExact) {
  // A fixed seed gives the same payload on each run, so a failure can be repeated.
  std::mt19937 gen(11);
  std::string payload(300000, '\0');
  for (auto& c : payload) c = static_cast<char>(gen());
  auto file = dir_.path / "payload.bin";
  std::ofstream(file, std::ios::binary) << payload;
  // The empty entry lets curl frame the body with a Content-Length; the others force chunks and a
  // wait for the interim 100 answer.
  for (std::string framing : {"", "-H 'Transfer-Encoding: chunked' ", "-H 'Expect: 100-continue' "}) {
    auto r = Curl(proxyOpt(proxy_) + framing + "--data-binary @" + file.string() + " " + url(origin_, "/echo"));
    EXPECT_EQ(r.exit, 0) << framing;
    EXPECT_EQ(r.out.size(), payload.size()) << framing;
    // Compared inside EXPECT_TRUE so that a mismatch does not print 300000 bytes twice; the size
    // check above already tells a cut body from a corrupted one.
    EXPECT_TRUE(r.out == payload) << framing;
  }
}

// An upload that stops part way is closed once it has been quiet for the idle limit, with a
// 502 for its request; one that keeps moving arrives whole, however long it takes in all.
TEST_F(HttpFront, AnUploadThatStopsIsClosedAndOneThatMovesArrivesWhole) {
  http::ServerOptions opt;
  opt.bodyIdleTimeout = 1s;
  auto proxy = StartProxy(socksListener_->LocalAddr().String(), 10s, opt);
  const std::string moving(75, 'm');  // a byte every 20 ms: longer in all than the limit
  struct Case {
    std::string what;
    std::size_t length;  // announced
    std::string sent;
    std::string answer;  // the start of what comes back before the close
  } cases[] = {
      {"stopped", 100, "0123456789", "HTTP/1.1 502 "},
      {"moving", moving.size(), moving, "HTTP/1.1 200 "},
  };
  for (const auto& tc : cases) {
    const std::string head = "POST " + url(origin_, "/echo") + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                             std::to_string(origin_->port()) + "\r\nContent-Length: " + std::to_string(tc.length) +
                             "\r\nConnection: close\r\n\r\n";
    auto got = loop_.RunSync([proxy, head, tc]() -> awaitable<mvtest::RawAnswer> {
      mvtest::RawAnswer out;
      auto c = co_await DialTcp(proxy->LocalAddr().String(), 5s);
      if (!c) co_return out;
      ConnPtr conn = *c;
      co_await conn->Write(asio::buffer(head));
      for (char byte : tc.sent) {
        co_await conn->Write(asio::buffer(&byte, 1));
        if (tc.what == "moving") co_await Sleep(20ms);
      }
      conn->SetReadDeadline(DeadlineIn(20s));  // bounds a hang; the limit is what closes
      std::array<char, 4096> buf;
      Result<std::size_t> n = std::size_t{0};
      while ((n = co_await conn->Read(asio::buffer(buf)))) out.bytes.append(buf.data(), *n);
      out.closed = !n.error().IsTimeout();
      conn->Close();
      co_return out;
    });
    EXPECT_TRUE(got.closed) << tc.what;
    EXPECT_TRUE(got.bytes.starts_with(tc.answer)) << tc.what << ": " << got.bytes;
    if (tc.what == "moving") {
      EXPECT_TRUE(got.bytes.ends_with("\r\n\r\n" + moving)) << got.bytes;
    }
  }
  loop_.RunSync([proxy]() -> awaitable<void> {
    proxy->Close();
    co_return;
  });
}

TEST_F(HttpFront, ConnectCarriesTlsEndToEnd) {
  // curl trusts only the test CA here, so success means it completed the handshake with the
  // origin's own certificate through the tunnel.
  auto r = Curl(proxyOpt(proxy_) + "--cacert " + (dir_.path / "ca.pem").string() + " " +
                url(tlsOrigin_, "/hello", "localhost", "https"));
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out, "hello");
}

TEST_F(HttpFront, BytesSentRightAfterConnectArriveFirstAndExact) {
  std::string hello = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03";
  // The explicit length keeps the leading NUL. The blank-line sequence after it checks that tunnel
  // data is not parsed as the end of another request head.
  hello += std::string("\0\r\n\r\n", 5);
  std::mt19937 gen(3);
  for (int i = 0; i < 500; ++i) hello += static_cast<char>(gen());
  const std::string target = "127.0.0.1:" + std::to_string(echo_->port());
  const std::string answer = "HTTP/1.0 200 OK\r\n\r\n";
  // Head and payload go out in a single write, so the front may read payload bytes along with the
  // head. It must pass those on ahead of anything it reads later, and the echo server makes a lost
  // or reordered byte visible.
  auto got = RawExchange("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n" + hello,
                         answer.size() + hello.size());
  EXPECT_TRUE(got == answer + hello) << got.size();
}

TEST_F(HttpFront, WithoutTheSocksServerPlainGets502AndConnectIsClosed) {
  loop_.RunSync([this]() -> awaitable<void> {
    socksListener_->Close();
    co_return;
  });
  auto r = Curl(proxyOpt(proxy_) + "-w '|%{http_code}|%{content_type}' " + url(origin_, "/hello"));
  EXPECT_EQ(r.out, "Failed to forward to SOCKS proxy|502|text/plain");

  const std::string target = "127.0.0.1:" + std::to_string(echo_->port());
  // Asking for one byte makes any answer at all visible; "" means the connection ended in silence,
  // and differs from the "dial failed" of an unreachable front.
  EXPECT_EQ(RawExchange("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n", 1), "");
}

// The proxy refuses hostile request heads (431, 400, or a closed connection) and serves the
// next request.
TEST_F(HttpFront, HostileRequestsAreRefusedAndTheProxyGoesOn) {
  const std::string host = "127.0.0.1:" + std::to_string(origin_->port());
  for (const auto& tc : mvtest::HostileRequests(host, url(origin_, "/hello"))) {
    auto got = loop_.RunSync([this, tc]() -> awaitable<mvtest::RawAnswer> {
      mvtest::RawAnswer failed;
      auto c = co_await DialTcp(proxy_->LocalAddr().String(), 5s);
      if (!c) {
        failed.error = c.error().message;
        co_return failed;
      }
      ConnPtr conn = *c;
      co_return co_await mvtest::SendRaw(conn, tc);
    });
    EXPECT_EQ(mvtest::CheckAnswer(tc, got), "") << tc.what;
    // An ordinary request after each case ties lasting damage to the case that caused it.
    EXPECT_EQ(Curl(proxyOpt(proxy_) + url(origin_, "/hello")).out, "hello") << tc.what;
  }
}

// A destination answering with a hostile head gets the client a 502 (or a cut body when
// only the body is bad), and the proxy serves the next request.
TEST_F(HttpFront, HostileResponsesGiveTheClientAnErrorAndTheProxyGoesOn) {
  for (const auto& tc : mvtest::HostileResponses()) {
    auto bad = loop_.RunSync([wire = tc.wire]() -> awaitable<std::shared_ptr<TcpListener>> {
      auto ex = co_await CurrentExecutor();
      co_return mvtest::StartScriptedServer(ex, wire);
    });
    auto r = Curl(proxyOpt(proxy_) + "-w '|%{http_code}' " + url(bad, "/"));
    // With a bad body the good head may already have been passed on, so the status can no longer
    // become 502 and only curl's exit code reports the failure.
    if (tc.bodyFails) EXPECT_NE(r.exit, 0) << tc.what;
    else EXPECT_EQ(r.out, "Failed to forward to SOCKS proxy|502") << tc.what;
    loop_.RunSync([bad]() -> awaitable<void> {
      bad->Close();
      co_return;
    });
    EXPECT_EQ(Curl(proxyOpt(proxy_) + url(origin_, "/hello")).out, "hello") << tc.what;
  }
}

// Cuts a body that is still arriving when the one response deadline passes, whether the
// origin framed it by length or in chunks: the client must see a failed transfer, never
// a complete-looking short body.
TEST_F(HttpFront, TheResponseDeadlineCutsASlowBody) {
  // At one byte per 50 ms, 300 ms lets through roughly six of the 40 bytes, so the body must come
  // out neither empty nor complete. The fixture's 10-second front would let the two-second body
  // finish.
  auto proxy = StartProxy(socksListener_->LocalAddr().String(), 300ms);
  for (std::string path : {"/trickle", "/trickle-sized"}) {
    auto r = Curl(proxyOpt(proxy) + url(origin_, path));
    EXPECT_NE(r.exit, 0) << path;
    EXPECT_GT(r.out.size(), 0u) << path;
    EXPECT_LT(r.out.size(), 40u) << path;
  }
  loop_.RunSync([proxy]() -> awaitable<void> {
    proxy->Close();
    co_return;
  });
}

TEST(HttpSocksChain, SocksRequestsNameTheTargetAndRefusalsCarryTheReplyCode) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto listener = Listen(ex);
    auto handler = std::make_shared<ReplyingHandler>();
    auto socks = socks5::NewServer(ex, "", 10s, handler);
    Spawn(ex, [socks, listener]() -> awaitable<void> { co_await socks->Serve(listener); });
    SocksDialer dialer;
    dialer.Timeout = 10s;
    const HTTPSocksChain chain{dialer, listener->LocalAddr().String()};

    struct Case {
      std::string method, target;
      SocksRequest want;
    };
    // A missing port follows the scheme: 80 for http, 443 for https, and 0 for ftp. The
    // out-of-range 65536 also gives 0, while IPv6 literals lose their brackets.
    const std::vector<Case> cases = {
        {"GET", "http://example.test/", {1, kSocksAtypDomain, "example.test", 80}},
        {"GET", "http://192.0.2.1/", {1, kSocksAtypIPv6, "192.0.2.1", 80}},
        {"GET", "http://[2001:db8::1]:8080/", {1, kSocksAtypIPv6, "2001:db8::1", 8080}},
        {"GET", "http://[2001:db8::1]/", {1, kSocksAtypIPv6, "2001:db8::1", 80}},
        {"GET", "https://example.test/", {1, kSocksAtypDomain, "example.test", 443}},
        {"GET", "ftp://example.test/", {1, kSocksAtypDomain, "example.test", 0}},
        {"GET", "http://example.test:65536/", {1, kSocksAtypDomain, "example.test", 0}},
        {"CONNECT", "example.test:443", {1, kSocksAtypDomain, "example.test", 443}},
    };
    for (const auto& c : cases) {
      http::Request req;
      req.method = c.method;
      // A CONNECT target has no scheme; the leading "//" makes the parser take "example.test:443"
      // as host and port.
      auto u = http::Url::Parse(c.method == "CONNECT" ? "//" + c.target : c.target);
      CO_ASSERT_TRUE(u);
      req.url = *u;
      // Cleared for each case, so a size of exactly 1 below also rules out a retry.
      handler->requests.clear();
      auto conn = co_await chain.dial(req);
      CO_ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().message, "Socks request failed: 5") << c.target;
      CO_ASSERT_TRUE(handler->requests.size() == 1);
      EXPECT_EQ(handler->requests[0], c.want) << c.target;
    }

    // The code reads in upper-case hexadecimal, and the plain request wraps the failure.
    handler->rep = 0x1a;
    auto req = http::Request::New("GET", "http://example.test/");
    CO_ASSERT_TRUE(req);
    auto resp = co_await chain.HTTP(*req);
    CO_ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().message, "fail to connect socks server: Socks request failed: 1A");

    // An unreachable SOCKS server reads "fail to connect socks server: " twice.
    listener->Close();
    resp = co_await chain.HTTP(*req);
    CO_ASSERT_FALSE(resp);
    // Only the start is compared, since the rest of a dial error depends on the port and the
    // system's wording.
    EXPECT_TRUE(resp.error().message.starts_with(
        "fail to connect socks server: fail to connect socks server: dial tcp"))
        << resp.error().message;
  });
}

// The far end of a tunnelled chain: reads the SOCKS request and then `want`, the client's
// first bytes, before it answers with `reply` and `then`. It closes when `want` does not come.
awaitable<bool> PlayRemoteProxy(std::shared_ptr<TcpConn> far, std::string want, std::uint8_t reply,
                                std::string then) {
  far->SetReadDeadline(DeadlineIn(5s));
  std::string first(want.size(), '\0');
  const bool sawRequest = static_cast<bool>(co_await ReadSocksRequest(*far));
  const bool sawFirst = sawRequest && co_await ReadFull(*far, asio::buffer(first)) && first == want;
  if (sawFirst) {
    const SocksReply r{reply, kSocksAtypIPv4, "0.0.0.0", 0};
    co_await WriteSocksReply(*far, r);
    co_await far->Write(asio::buffer(then));
  }
  far->Close();
  co_return sawFirst;
}

struct TunnelledChain {
  std::shared_ptr<TunnellingHandler> handler;
  HTTPSocksChain chain;
  // Closed at the end of the test: the SOCKS server then ends with the test's loop instead
  // of staying parked in it.
  std::shared_ptr<TcpListener> listener;
};

awaitable<TunnelledChain> StartTunnelledChain(Executor ex) {
  auto listener = Listen(ex);
  auto handler = std::make_shared<TunnellingHandler>(ex);
  auto socks = socks5::NewServer(ex, "", 10s, handler);
  Spawn(ex, [socks, listener]() -> awaitable<void> { co_await socks->Serve(listener); });
  SocksDialer dialer;
  dialer.Timeout = 10s;
  co_return TunnelledChain{handler, HTTPSocksChain{dialer, listener->LocalAddr().String()}, listener};
}

// A plain request leaves before the remote proxy has replied: the far end sees it behind the
// SOCKS request and only then answers. A refusal then gives a failed forward.
TEST(HttpSocksChain, APlainRequestGoesOutBeforeTheTunnelsReply) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto [handler, chain, listener] = co_await StartTunnelledChain(ex);
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    struct Case {
      std::uint8_t reply;
      bool forwarded;
    };
    for (const Case c : {Case{kSocksRepSucceeded, true}, Case{kSocksRepConnectionRefused, false}}) {
      auto req = http::Request::New("GET", "http://example.test/page");
      CO_ASSERT_TRUE(req);
      auto remote = std::make_shared<Chan<bool>>(ex, 1);
      Spawn(ex, [farEnds = handler->farEnds, remote, c, response]() -> awaitable<void> {
        auto far = co_await farEnds->Recv();
        bool saw = far && co_await PlayRemoteProxy(*far, "GET /page HTTP/1.1\r\n", c.reply, response);
        co_await remote->Send(saw);
      });
      auto resp = co_await chain.HTTP(*req);
      EXPECT_EQ(co_await remote->Recv(), std::optional<bool>(true));
      EXPECT_EQ(static_cast<bool>(resp), c.forwarded);
      if (resp && c.forwarded) {
        auto body = co_await resp->body->ReadAll();
        EXPECT_EQ(body ? *body : "", "hello");
      }
    }
    listener->Close();
  });
}

// CONNECT is answered 200 before the remote proxy has replied, and the client's first bytes
// reach it behind the SOCKS request; the bytes after a success reply reach the client, a
// refusal closes it.
TEST(HttpSocksChain, ConnectIsAnsweredBeforeTheTunnelsReply) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto [handler, chain, listener] = co_await StartTunnelledChain(ex);
    struct Case {
      std::uint8_t reply;
      std::string reaches;  // what the client reads until the end
    };
    for (const Case& c : {Case{kSocksRepSucceeded, "server hello"}, Case{kSocksRepConnectionRefused, ""}}) {
      http::Request req;
      req.method = "CONNECT";
      auto u = http::Url::Parse("//example.test:443");
      CO_ASSERT_TRUE(u);
      req.url = *u;
      auto remote = std::make_shared<Chan<bool>>(ex, 1);
      Spawn(ex, [farEnds = handler->farEnds, remote, c]() -> awaitable<void> {
        auto far = co_await farEnds->Recv();
        bool saw = far && co_await PlayRemoteProxy(*far, "client hello", c.reply, "server hello");
        co_await remote->Send(saw);
      });
      auto connected = co_await chain.HTTPSConnect(req);
      CO_ASSERT_TRUE(connected.resp.status == 200);
      CO_ASSERT_TRUE(co_await connected.conn->Write(asio::buffer(std::string("client hello"))));
      std::string got;
      std::array<char, 64> buf{};
      connected.conn->SetReadDeadline(DeadlineIn(5s));
      for (;;) {
        auto n = co_await connected.conn->Read(asio::buffer(buf));
        if (!n) break;
        got.append(buf.data(), *n);
      }
      EXPECT_EQ(got, c.reaches);
      EXPECT_EQ(co_await remote->Recv(), std::optional<bool>(true));
      connected.conn->Close();
    }
    listener->Close();
  });
}

}  // namespace
}  // namespace mv
