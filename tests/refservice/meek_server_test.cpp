// The meek duplex-poll server: its session rules seen through raw requests, and a whole
// tunnel through a TLS front driven by the client's meek session, handshake, multiplexer
// and TunnelTCP.
#include "base/printf.hpp"
#include "net/http_server.hpp"
#include "net/http_transport.hpp"
#include "proto/meek_transport.hpp"
#include "proto/mux.hpp"
#include "proto/proxy_args.hpp"
#include "proto/proxy_connect.hpp"
#include "proto/proxy_handshake.hpp"
#include "proto/socks5_codec.hpp"
#include "proxy_fixture.hpp"
#include "refservice/meek_server.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

namespace mv::refsvc {
namespace {

using namespace std::chrono_literals;

// Requests are dialled to the front's address and carry this name as their Host, as real meek
// clients do behind a front.
inline constexpr const char* kMeekHost = "meek.moravel.test";

// The listener is shared with the coroutine that serves it, so Stop can close it from the test
// while that coroutine still holds it.
struct Front {
  std::shared_ptr<TcpListener> listener;
  std::string url;  // "http(s)://127.0.0.1:PORT/"
  void Stop() { listener->Close(); }
};

Front StartFront(Executor ex, std::shared_ptr<MeekServer> meek, bool tls) {
  // Port 0 lets the system pick a free port, so the URL has to be built afterwards from the
  // listener's real address.
  auto ln = TcpListener::Listen(ex, "127.0.0.1:0");
  EXPECT_TRUE(ln);
  http::ServerOptions opt;
  if (tls) {
    auto ctx = NewTlsServerContext(mvtest::TestProxyCerts().front.certPem,
                                   mvtest::TestProxyCerts().front.keyPem);
    EXPECT_TRUE(ctx);
    opt.tls = *ctx;
  }
  Front f{*ln, Sprintf("%s://%s/", tls ? "https" : "http", (*ln)->LocalAddr().String())};
  // The closure owns the listener, the handler and the options. StartFront returns while serving
  // goes on, so references to its locals would dangle.
  Spawn(ex, [ln = f.listener, h = meek->Handler(), opt]() -> awaitable<void> {
    co_await http::Serve(ln, h, opt);
  });
  return f;
}

// The TLS dialler trusts the test front CA alone. The 5 s timeouts are far above the server's 50
// ms poll wait, so a poll that is held open and comes back empty does not look like a dead
// connection.
std::shared_ptr<meek::SimpleSingleThreadTransport> NewTransport() {
  auto t = std::make_shared<meek::SimpleSingleThreadTransport>();
  t->Dial = http::DefaultDial();
  t->DialTLS = http::DefaultDialTls(TlsTrust::Roots(mvtest::TestProxyCerts().frontCa.certPem));
  t->ReadTimeout = 5s;
  t->WriteTimeout = 5s;
  return t;
}

// A status of 0 means that no response came back.
struct Answer {
  int status = 0;
  std::string body;
  bool close = false;
};

// One session request over `t`: an upload when `ctrl` is empty.
awaitable<Answer> Post(std::shared_ptr<meek::SimpleSingleThreadTransport> t, std::string url,
                       std::string id, std::string ctrl, std::string body = {}) {
  auto req = http::Request::New("POST", url, std::make_shared<const std::string>(body));
  Answer a;
  if (!req) co_return a;
  req->host = kMeekHost;
  req->header.set("X-Session-Id", id);
  if (!ctrl.empty()) req->header.set("X-Session-Ctrl", ctrl);
  auto resp = co_await t->RoundTrip(*req);
  if (!resp) {
    ADD_FAILURE() << "round trip: " << resp.error().message;
    co_return a;
  }
  a.status = resp->status;
  a.close = resp->WantsClose();
  // The body is read to its end before the transport may be closed below, which would cut it off.
  auto all = co_await resp->body->ReadAll();
  if (all) a.body = std::move(*all);
  // The server may mark any answer to close. Dropping the connection here makes the next Post over
  // the same transport dial a new one, while the session lives on under its id.
  if (a.close) t->Close();
  co_return a;
}

// The client's first message to a proxy: the length of the cookie's JSON in two bytes, high byte
// first, then the JSON. A length of 300 gives the bytes 1 and 44, as 1 * 256 + 44 = 300. Two bytes
// can state at most 65535.
std::string HandshakeBytes(const Cookie& c) {
  const std::string json = c.String();
  std::string out{static_cast<char>(json.size() >> 8), static_cast<char>(json.size() & 0xff)};
  return out + json;
}

std::shared_ptr<MeekServer> NewMeek(const mvtest::Origin& origin, double closeShare = 0) {
  MeekServerOptions opt;
  opt.pipeline = mvtest::TestPipeline(origin);
  // Kept short because the tests wait it out on every poll that finds nothing.
  opt.pollWait = 50ms;
  opt.closeShare = closeShare;
  return MeekServer::Make(opt);
}

TEST(MeekServer, SessionRules) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto origin = mvtest::StartOrigin(ex);
    auto meek = NewMeek(origin);
    auto front = StartFront(ex, meek, false);
    auto t = NewTransport();

    // Requests of a session nobody opened are told the session is gone.
    auto unknownPoll = co_await Post(t, front.url, "unknown0000", "DUPLEX-RECV");
    EXPECT_EQ(unknownPoll.status, 205);
    // An upload for an unknown session is answered like a poll, and its data does not open a
    // session.
    auto unknownUpload = co_await Post(t, front.url, "unknown0000", "", "data");
    EXPECT_EQ(unknownUpload.status, 205);

    auto syn = co_await Post(t, front.url, "session0001", "SYN-DUPLEX");
    EXPECT_EQ(syn.status, 200);
    EXPECT_EQ(meek->sessionCount(), 1u);
    // A retried handshake keeps the session (and its pipeline) it opened.
    auto synAgain = co_await Post(t, front.url, "session0001", "SYN-DUPLEX");
    EXPECT_EQ(synAgain.status, 200);
    // This counts sessions ever opened, while sessionCount counts those still alive. Checking the
    // total matters: a retry that replaced the session would also leave one alive, but would have
    // lost the first one's pipeline.
    EXPECT_EQ(meek->counters().sessions.load(), 1u);

    // Nothing downstream yet: the poll waits its bounded time and answers empty.
    auto empty = co_await Post(t, front.url, "session0001", "DUPLEX-RECV");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "");
    EXPECT_EQ(meek->counters().emptyPolls.load(), 1u);

    // The upload reaches the pipeline, whose handshake status comes back on a poll.
    auto up = co_await Post(t, front.url, "session0001", "", HandshakeBytes(mvtest::GoodCookie()));
    EXPECT_EQ(up.status, 200);
    auto status = co_await Post(t, front.url, "session0001", "DUPLEX-RECV");
    EXPECT_EQ(status.status, 200);
    // The status 200 in two bytes, high byte first: 0x00c8. The length is given because the first
    // byte is a NUL, which would otherwise end the string at once.
    EXPECT_EQ(status.body, std::string("\x00\xc8", 2));

    // FIN takes effect before its answer is sent, so the count can be checked without waiting. A
    // later poll gets the same 205 as for a session that never existed.
    auto fin = co_await Post(t, front.url, "session0001", "FIN");
    EXPECT_EQ(fin.status, 200);
    EXPECT_EQ(meek->sessionCount(), 0u);
    auto afterFin = co_await Post(t, front.url, "session0001", "DUPLEX-RECV");
    EXPECT_EQ(afterFin.status, 205);
    t->Close();
    front.Stop();
    origin.Stop();
  });
}

TEST(MeekServer, SessionEndsWhenThePipelineRefusesTheCookie) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto origin = mvtest::StartOrigin(ex);
    auto meek = NewMeek(origin);
    auto front = StartFront(ex, meek, false);
    auto t = NewTransport();
    auto syn = co_await Post(t, front.url, "session0002", "SYN-DUPLEX");
    EXPECT_EQ(syn.status, 200);
    // The answer to the upload is not checked. The cookie is judged by the pipeline, and its
    // verdict comes back on the next poll.
    co_await Post(t, front.url, "session0002", "", HandshakeBytes(mvtest::UnknownCookie()));
    // The refusal is delivered first, then the session is gone.
    auto status = co_await Post(t, front.url, "session0002", "DUPLEX-RECV");
    // 0x01cc is 1 * 256 + 204 = 460, the same status the control API gives for an invalid cookie.
    // It must not be lost when the pipeline ends, since the client has no other way to learn why
    // it was refused.
    EXPECT_EQ(status.body, std::string("\x01\xcc", 2));
    auto gone = co_await Post(t, front.url, "session0002", "DUPLEX-RECV");
    EXPECT_EQ(gone.status, 205);
    EXPECT_EQ(meek->sessionCount(), 0u);
    t->Close();
    front.Stop();
    origin.Stop();
  });
}

TEST(MeekServer, MarksTheConfiguredShareOfAnswersToClose) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto origin = mvtest::StartOrigin(ex);
    auto meek = NewMeek(origin, 0.5);
    auto front = StartFront(ex, meek, false);
    auto t = NewTransport();
    int closed = 0;
    // Half of 6 answers is exactly 3, so the share must be spread evenly. Independent random draws
    // would hit 3 only in 20 of 64 runs. The 205 answers of an unknown session count towards the
    // share too.
    for (int i = 0; i < 6; ++i) {
      auto a = co_await Post(t, front.url, "unknown0000", "DUPLEX-RECV");
      EXPECT_EQ(a.status, 205);
      closed += a.close;
    }
    EXPECT_EQ(closed, 3);
    EXPECT_EQ(meek->counters().closeMarked.load(), 3u);
    t->Close();
    front.Stop();
    origin.Stop();
  });
}

// The key test, meek half: a client session through a TLS front (with reconnects
// forced by close marking) carries the handshake, the multiplexer and a tunnelled request.
TEST(MeekServer, ClientPiecesFetchTheOriginThroughAFront) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto origin = mvtest::StartOrigin(ex);
    auto meek = NewMeek(origin, 0.3);
    auto front = StartFront(ex, meek, true);
    ProxyInfo proxy;
    // For a meek proxy, Addr is the name the front routes by, and the address to dial is the front
    // URL in Arg, passed as JSON.
    proxy.Addr = kMeekHost;
    proxy.Type = "meek";
    ProxyMeekArg arg{front.url};
    proxy.Arg = EncodeJson(arg);
    // The front's certificate comes from a test CA, so the client must be given that CA or the TLS
    // handshake would fail.
    auto extra = NewProxyExtraArg(mvtest::TestProxyCerts().frontCa.certPem);
    CO_ASSERT_TRUE(extra);
    auto owner = std::make_shared<TaskGroup>(co_await CurrentExecutor());
    auto session = co_await ConnectProxy(owner, 5s, proxy, *extra);
    CO_ASSERT_TRUE(session);
    // The handshake with the cookie runs once here, for the whole session. The streams opened
    // later share the tunnel and send no cookie of their own.
    auto tunnel = co_await CreateDataTunnel(*session, mvtest::GoodCookie());
    CO_ASSERT_TRUE(tunnel);
    auto client = mux::NewClient(std::make_shared<TaskGroup>((*tunnel)->get_executor()), *tunnel);
    // Two streams in turn over one tunnel show that the multiplexer goes on after a stream is
    // done. The server must count both, hence the 2 below.
    for (int i = 0; i < 2; ++i) {
      auto stream = client->OpenStream();
      CO_ASSERT_TRUE(stream);
      auto page = co_await mvtest::FetchThrough(*stream, mvtest::kListedSite, 443);
      EXPECT_EQ(page.rep, kSocksRepSucceeded);
      EXPECT_NE(page.response.find(mvtest::kOriginPage), std::string::npos) << page.response;
    }
    EXPECT_EQ(meek->proxyCounters().originStreams.load(), 2u);
    // Without this check the test could pass with no reconnect at all. A count above zero means
    // that the tunnel really carried both pages across marked connections.
    EXPECT_GT(meek->counters().closeMarked.load(), 0u);
    client->Close();
    // Closing the client returns before the server has seen the session end, so this polls for up
    // to 100 * 10 ms, about one second. The front is stopped only afterwards, as the client needs
    // it to report the end.
    for (int i = 0; i < 100 && meek->sessionCount() > 0; ++i) co_await Sleep(10ms);
    EXPECT_EQ(meek->sessionCount(), 0u);
    front.Stop();
    origin.Stop();
  });
}

// A tunnelled download of 1 MiB, the answers capped at 64 KiB as older services send them or
// streamed: a streamed answer delivers every byte while it is still open, its first poll the
// only one.
TEST(MeekServer, PollAnswersStreamDownstreamBytes) {
  struct Case {
    const char* name;
    std::size_t maxDownload;
    Duration pollWait;
    std::uint64_t minPolls, maxPolls;
  };
  const Case cases[] = {
      {"64 KiB answers", 65536, 50ms, 16, 1000},
      {"streamed", 16 << 20, 60s, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mvtest::Run([&c](Executor ex) -> awaitable<void> {
      std::string page(1 << 20, '\0');
      for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<char>('a' + i * 7 % 26);
      auto ln = TcpListener::Listen(ex, "127.0.0.1:0");
      CO_ASSERT_TRUE(ln);
      mvtest::Origin origin{*ln, (*ln)->LocalAddr().String()};
      Spawn(ex, [ln = origin.listener, &page]() -> awaitable<void> {
        co_await http::Serve(ln, [&page](http::ResponseWriter& w, http::Request&) -> awaitable<void> {
          w.header().set(boost::beast::http::field::content_length, std::to_string(page.size()));
          co_await w.Write(std::string_view(page));
        });
      });
      MeekServerOptions opt;
      opt.pipeline = mvtest::TestPipeline(origin);
      opt.pollWait = c.pollWait;
      opt.maxDownload = c.maxDownload;
      opt.maxAnswerTime = 60s;
      auto meek = MeekServer::Make(opt);
      auto front = StartFront(ex, meek, true);
      ProxyInfo proxy;
      proxy.Addr = kMeekHost;
      proxy.Type = "meek";
      proxy.Arg = EncodeJson(ProxyMeekArg{front.url});
      auto extra = NewProxyExtraArg(mvtest::TestProxyCerts().frontCa.certPem);
      CO_ASSERT_TRUE(extra);
      auto owner = std::make_shared<TaskGroup>(co_await CurrentExecutor());
      auto session = co_await ConnectProxy(owner, 5s, proxy, *extra);
      CO_ASSERT_TRUE(session);
      auto tunnel = co_await CreateDataTunnel(*session, mvtest::GoodCookie());
      CO_ASSERT_TRUE(tunnel);
      auto client = mux::NewClient(std::make_shared<TaskGroup>((*tunnel)->get_executor()), *tunnel);
      auto stream = client->OpenStream();
      CO_ASSERT_TRUE(stream);
      auto got = co_await mvtest::FetchThrough(*stream, mvtest::kListedSite, 443);
      EXPECT_EQ(got.rep, kSocksRepSucceeded);
      EXPECT_TRUE(got.response.ends_with(page)) << got.response.size() << " bytes";
      const auto polls = meek->counters().polls.load();
      EXPECT_GE(polls, c.minPolls);
      EXPECT_LE(polls, c.maxPolls);
      client->Close();
      for (int i = 0; i < 500 && meek->sessionCount() > 0; ++i) co_await Sleep(10ms);
      EXPECT_EQ(meek->sessionCount(), 0u);
      front.Stop();
      origin.Stop();
    });
  }
}

}  // namespace
}  // namespace mv::refsvc
