// The "shadowsocks" proxy server driven by the client's own pieces: ConnectProxy,
// CreateDataTunnel, the multiplexer client and TunnelTCP.
#include "base/log.hpp"
#include "net/host_port.hpp"
#include "proto/mux.hpp"
#include "proto/proxy_args.hpp"
#include "proto/proxy_handshake.hpp"
#include "proto/proxy_connect.hpp"
#include "proto/socks5_codec.hpp"
#include "proxy_fixture.hpp"
#include "refservice/proxy_server.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

namespace mv::refsvc {
namespace {

using namespace std::chrono_literals;

// Call it after StartOrigin, whose address goes into the pipeline. The caller has to stop each
// listener and the origin before its test ends, as the tests here do.
std::shared_ptr<ProxyServer> StartProxies(Executor ex, const mvtest::Origin& origin) {
  ProxyServerOptions opt;
  auto tls = NewTlsServerContext(mvtest::TestProxyCerts().proxy.certPem,
                                 mvtest::TestProxyCerts().proxy.keyPem);
  EXPECT_TRUE(tls);
  opt.tls = *tls;
  opt.pipeline = mvtest::TestPipeline(origin);
  auto server = ProxyServer::Make(ex, DefaultProxyListeners(), opt);
  EXPECT_TRUE(server);
  EXPECT_TRUE((*server)->StartAll());
  return *server;
}

// A carrier to `proxy` that passed the handshake with `cookie`, or the error.
awaitable<Result<ConnPtr>> Tunnel(ProxyInfo proxy, Cookie cookie) {
  // Trusts just the CA that signed the certificate StartProxies gives the server.
  auto extra = NewProxyExtraArg(mvtest::TestProxyCerts().ca.certPem);
  if (!extra) co_return Fail(extra.error());
  auto owner = std::make_shared<TaskGroup>(co_await CurrentExecutor());
  auto conn = co_await ConnectProxy(owner, 5s, proxy, *extra);
  if (!conn) co_return Fail(conn.error());
  auto tunnel = co_await CreateDataTunnel(*conn, cookie);
  // After a failed handshake the carrier is closed here, since the caller gets nothing but the
  // error. On success the caller has to close the tunnel.
  if (!tunnel) (*conn)->Close();
  co_return tunnel;
}

TEST(ProxyServer, ListsEveryListenerAndARefusingEntry) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto origin = mvtest::StartOrigin(ex);
    auto server = StartProxies(ex, origin);
    const auto entries = server->Entries();
    // Two real listeners and, last, the entry that refuses. Other tests rely on this order when
    // they use Entry(0), Entry(1) and back().
    CO_ASSERT_TRUE(entries.size() == 3);
    EXPECT_EQ(entries[0].Category, "paid");
    EXPECT_EQ(entries[1].Category, "paid-backup");
    for (const auto& p : entries) {
      EXPECT_EQ(p.Type, "shadowsocks");
      auto arg = DecodeJson<ProxyShadowsocksArg>(p.Arg);
      CO_ASSERT_TRUE(arg);
      EXPECT_EQ(arg->Cipher, "aes-256-gcm");
      EXPECT_EQ(arg->Key.size(), 44u);  // 32 bytes, URL-safe Base64 with padding
    }
    // Nobody listens at the refusing entry's address.
    auto dialed = co_await DialTcp(entries[2].Addr, 2s);
    EXPECT_FALSE(dialed);
    for (std::size_t i = 0; i < server->size(); ++i) server->Stop(i);
    origin.Stop();
  });
}

// A service on another host: clients dial the listeners' host for every entry, the refusing one
// too, and meet the refusal there.
TEST(ProxyServer, ListenersOnAnotherAddressListItInEveryEntry) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto origin = mvtest::StartOrigin(ex);
    ProxyServerOptions opt;
    auto tls = NewTlsServerContext(mvtest::TestProxyCerts().proxy.certPem,
                                   mvtest::TestProxyCerts().proxy.keyPem);
    CO_ASSERT_TRUE(tls);
    opt.tls = *tls;
    opt.pipeline = mvtest::TestPipeline(origin);
    auto listeners = DefaultProxyListeners();
    for (auto& l : listeners) l.host = "127.0.0.2";
    auto server = ProxyServer::Make(ex, listeners, opt);
    CO_ASSERT_TRUE(server);
    CO_ASSERT_TRUE((*server)->StartAll());
    const auto entries = (*server)->Entries();
    CO_ASSERT_TRUE(entries.size() == 3);
    for (const auto& p : entries) {
      auto hp = SplitHostPort(p.Addr);
      CO_ASSERT_TRUE(hp);
      EXPECT_EQ(hp->host, "127.0.0.2");
    }
    for (std::size_t i = 0; i < 2; ++i) {
      auto dialed = co_await DialTcp(entries[i].Addr, 2s);
      EXPECT_TRUE(dialed) << entries[i].Addr;
      if (dialed) (*dialed)->Close();
    }
    auto refused = co_await DialTcp(entries[2].Addr, 2s);
    EXPECT_FALSE(refused);
    (*server)->StopAll();
    origin.Stop();
  });
}

// Each cookie gets a new carrier to the same listener. A refusal must reach the client as a status
// error that carries the number, because 460 (unknown) and 461 (expired) mean different things to
// it.
TEST(ProxyServer, HandshakeAnswersTheCookiesStatus) {
  struct Case {
    Cookie cookie;
    int status;  // 200: accepted
  };
  const Case cases[] = {
      {mvtest::GoodCookie(), 200},
      {mvtest::UnknownCookie(), 460},
      {mvtest::ExpiredCookie(), 461},
  };
  mvtest::Run([&](Executor ex) -> awaitable<void> {
    auto origin = mvtest::StartOrigin(ex);
    auto server = StartProxies(ex, origin);
    for (const auto& c : cases) {
      auto tunnel = co_await Tunnel(server->Entry(0), c.cookie);
      if (c.status == 200) {
        EXPECT_TRUE(tunnel) << tunnel.error().message;
        if (tunnel) (*tunnel)->Close();
      } else {
        EXPECT_FALSE(tunnel);
        if (!tunnel) {
          EXPECT_EQ(tunnel.error().kind, ErrorKind::status);
          EXPECT_EQ(tunnel.error().status, c.status);
        }
      }
    }
    // One accepted and two refused: a refused handshake must not count as a session.
    EXPECT_EQ(server->counters().sessions.load(), 1u);
    EXPECT_EQ(server->counters().refused.load(), 2u);
    for (std::size_t i = 0; i < server->size(); ++i) server->Stop(i);
    origin.Stop();
  });
}

TEST(ProxyServer, StreamsReachTheOriginOrGetAFailureReply) {
  LogCapture log;
  mvtest::Run([&](Executor ex) -> awaitable<void> {
    auto origin = mvtest::StartOrigin(ex);
    auto server = StartProxies(ex, origin);
    // The backup listener, so both listeners are known to serve.
    auto tunnel = co_await Tunnel(server->Entry(1), mvtest::GoodCookie());
    CO_ASSERT_TRUE(tunnel);
    auto client = mux::NewClient(std::make_shared<TaskGroup>(ex), *tunnel);

    auto s1 = client->OpenStream();
    CO_ASSERT_TRUE(s1);
    auto page = co_await mvtest::FetchThrough(*s1, mvtest::kListedSite, 443);
    EXPECT_EQ(page.rep, kSocksRepSucceeded);
    EXPECT_NE(page.response.find(mvtest::kOriginPage), std::string::npos) << page.response;

    // The refusing entry's port: the destination refuses, the proxy says so, and the client,
    // which answered its application at once, closes it and logs the proxy's code.
    auto refusing = SplitHostPort(server->Entries().back().Addr);
    CO_ASSERT_TRUE(refusing);
    auto s2 = client->OpenStream();
    CO_ASSERT_TRUE(s2);
    auto failed = co_await mvtest::FetchThrough(*s2, "127.0.0.1",
                                                static_cast<std::uint16_t>(std::stoi(refusing->port)));
    EXPECT_EQ(failed.rep, kSocksRepSucceeded);
    EXPECT_EQ(failed.response, "");
    EXPECT_TRUE(log.Contains("remote proxy refused 127.0.0.1:" + refusing->port + ": reply 5"));

    // A second stream of the same session still works after the failure.
    auto s3 = client->OpenStream();
    CO_ASSERT_TRUE(s3);
    auto again = co_await mvtest::FetchThrough(*s3, mvtest::kListedSite, 80);
    EXPECT_EQ(again.rep, kSocksRepSucceeded);

    EXPECT_EQ(server->counters().streams.load(), 2u);
    EXPECT_EQ(server->counters().originStreams.load(), 2u);
    EXPECT_EQ(server->counters().failedStreams.load(), 1u);
    client->Close();
    for (std::size_t i = 0; i < server->size(); ++i) server->Stop(i);
    origin.Stop();
  });
  EXPECT_TRUE(log.Contains("stream to www.youtube.com:443 via origin 127.0.0.1:"));
}

TEST(ProxyServer, StopEndsRunningSessionsAndStartServesAgainOnTheSamePort) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto origin = mvtest::StartOrigin(ex);
    auto server = StartProxies(ex, origin);
    // A copy taken before the stop stands for the entry a client already holds, which has to work
    // again after the restart.
    const ProxyInfo entry = server->Entry(0);
    auto tunnel = co_await Tunnel(entry, mvtest::GoodCookie());
    CO_ASSERT_TRUE(tunnel);
    auto client = mux::NewClient(std::make_shared<TaskGroup>(ex), *tunnel);
    auto stream = client->OpenStream();
    CO_ASSERT_TRUE(stream);
    SocksRequest req{kSocksCmdConnect, kSocksAtypDomain, mvtest::kListedSite, 443};
    // Speaks SOCKS directly instead of using FetchThrough, which would finish the exchange. After
    // the success reply no HTTP request is sent, so the relay is still open when the listener
    // stops.
    co_await WriteSocksRequest(**stream, req);
    (*stream)->SetReadDeadline(DeadlineIn(5s));
    auto reply = co_await ReadSocksReply(**stream);
    CO_ASSERT_TRUE(reply);

    server->Stop(0);
    EXPECT_FALSE(server->running(0));
    // The relay in the middle of its transfer ends: the stream reads end of stream.
    std::array<std::uint8_t, 16> buf{};
    auto rd = co_await (*stream)->Read(asio::buffer(buf));
    // The 5 s read deadline set above still applies, so a relay that outlived the stop would make
    // this read fail without end of stream instead of hanging the test.
    CO_ASSERT_FALSE(rd);
    EXPECT_TRUE(rd.error().Is(ErrorKind::eof)) << rd.error().message;
    // Sessions wind down in their own tasks after Stop returns, so the count is polled for up to
    // 200 * 10 ms = 2 s before it is checked.
    for (int i = 0; i < 200 && server->counters().activeSessions > 0; ++i) co_await Sleep(10ms);
    EXPECT_EQ(server->counters().activeSessions.load(), 0u);
    // The listener must be closed to new carriers too, not just rid of its old sessions.
    auto refused = co_await Tunnel(entry, mvtest::GoodCookie());
    EXPECT_FALSE(refused);

    CO_ASSERT_TRUE(server->Start(0));
    // The port was chosen when the server first started. A restart on another port would leave
    // clients with an entry that leads nowhere.
    EXPECT_EQ(server->Entry(0).Addr, entry.Addr);
    auto back = co_await Tunnel(entry, mvtest::GoodCookie());
    EXPECT_TRUE(back);
    if (back) (*back)->Close();
    client->Close();
    for (std::size_t i = 0; i < server->size(); ++i) server->Stop(i);
    origin.Stop();
  });
}

}  // namespace
}  // namespace mv::refsvc
