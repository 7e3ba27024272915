// A control operation through a real fronting round tripper to a local TLS front.
#include "base/log.hpp"
#include "control/operations.hpp"
#include "control/ctrl_args.hpp"
#include "control/ctrl_round_trip.hpp"
#include "net/http_server.hpp"
#include "proto/meek_round_tripper.hpp"
#include "support/certs.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"
#include "support/run.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <variant>

namespace mv {
namespace {

// The handler fills this on the server side and the test reads it after Run has returned. It is
// held by shared_ptr because the handler, the coroutine and the test body all refer to the same
// record.
struct Seen {
  std::string method, target, host, contentType, body;
};

// The service behind the front: notes the request and answers the credit left.
awaitable<void> AnswerExpiration(std::shared_ptr<Seen> seen, http::ResponseWriter& w,
                                 http::Request& r) {
  seen->method = r.method;
  seen->target = r.target;
  seen->host = r.HostHeader();
  seen->contentType = std::string(r.header["Content-Type"]);
  auto body = co_await r.bodyStream->ReadAll();
  // A failed read is noted as an empty body, so it shows up as a mismatch in the final body check.
  seen->body = body.value_or("");
  co_await w.Write("86400");
}

TEST(CtrlThroughFront, ExpirationReachesTheServiceBehindTheFront) {
  const auto ca = mvtest::MakeCa("Front CA");
  const auto leaf = mvtest::MakeLeaf(ca, {"127.0.0.1"});
  auto seen = std::make_shared<Seen>();
  mvtest::Run([&](Executor ex) -> awaitable<void> {
    auto ln = TcpListener::Listen(ex, "127.0.0.1:0");
    CO_ASSERT_TRUE(ln);
    http::ServerOptions opt;
    auto ctx = NewTlsServerContext(leaf.certPem, leaf.keyPem);
    CO_ASSERT_TRUE(ctx);
    opt.tls = *ctx;
    http::Handler h = [seen](http::ResponseWriter& w, http::Request& r) {
      return AnswerExpiration(seen, w, r);
    };
    auto listener = *ln;
    // The lambda copies the listener, handler and options, so serving does not lean on this
    // coroutine's locals.
    Spawn(ex, [listener, h, opt]() -> awaitable<void> { co_await http::Serve(listener, h, opt); });

    // Listening on port 0 lets the system pick a free port, so the front's URL has to come from
    // the listener.
    auto front = http::Url::Parse("https://" + listener->LocalAddr().address);
    CO_ASSERT_TRUE(front);
    auto base = http::Url::Parse("https://api.moravel.test/?v=2");
    CO_ASSERT_TRUE(base);
    // A first front that cannot be reached, then the working one.
    auto deadFront = http::Url::Parse("https://127.0.0.1:1");
    CO_ASSERT_TRUE(deadFront);
    RoundTripperList rts;
    rts.push_back(std::make_shared<meek::MeekRoundTripper>(*deadFront, "api.moravel.test",
                                                     TlsTrust::Roots(ca.certPem)));
    rts.push_back(std::make_shared<meek::MeekRoundTripper>(*front, "api.moravel.test",
                                                     TlsTrust::Roots(ca.certPem)));
    const Cookie cookie{"device_c", "v1"};
    auto left = co_await ctrl::Expiration(*base, rts, cookie);
    CO_ASSERT_TRUE(left);
    EXPECT_EQ(*left, 86400);
    listener->Close();
  });
  EXPECT_EQ(seen->method, "POST");
  // The base path "/" gives way to the operation's path while the query "v=2" stays.
  EXPECT_EQ(seen->target, "/expiration?v=2");
  EXPECT_EQ(seen->host, "api.moravel.test");
  EXPECT_EQ(seen->contentType, "application/json");
  EXPECT_EQ(seen->body, R"({"Type":"device_c","Value":"v1"})");
}

// Fronts that take a connection and then do not answer as a front should.
enum class Hostile {
  silent,      // accepts TCP, never says a word of TLS
  dripHead,    // TLS, then the response head one byte at a time
  dripBody,    // TLS, a whole head, then the body one byte at a time
};

// Serves `how` on every connection of `ln` until the listener closes; the connections it
// holds end with the run's loop.
awaitable<void> ServeHostile(std::shared_ptr<TcpListener> ln, Hostile how, TlsContext ctx) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await ln->Accept();
    if (!c) co_return;
    ConnPtr conn = *c;
    Spawn(ex, [conn, how, ctx]() -> awaitable<void> {
      if (how == Hostile::silent) {
        std::array<char, 512> b;
        while (co_await conn->Read(asio::buffer(b))) {
        }
        co_return;
      }
      auto tls = co_await TlsServer(conn, ctx);
      if (!tls) co_return;
      std::array<char, 4096> b;
      if (!co_await (*tls)->Read(asio::buffer(b))) co_return;  // the request (small)
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n86400";
      std::size_t at = 0;
      if (how == Hostile::dripBody) {
        at = reply.size() - 5;
        if (!co_await (*tls)->Write(asio::buffer(reply.data(), at))) co_return;
      }
      // One byte every 50 ms, and never the last: no whole answer ever arrives.
      asio::steady_timer t(co_await asio::this_coro::executor);
      for (; at + 1 < reply.size(); ++at) {
        t.expires_after(std::chrono::milliseconds(50));
        co_await t.async_wait(use_tuple);
        if (!co_await (*tls)->Write(asio::buffer(reply.data() + at, 1))) co_return;
      }
      while (co_await (*tls)->Read(asio::buffer(b))) {
      }
    });
  }
}

// A front that does not answer in time is given up (at the connect limit, or at the
// request's limit) and the next one answers; without those limits the request would wait
// for the first front as long as it holds the connection.
TEST(CtrlThroughFront, AFrontThatDoesNotAnswerInTimeIsGivenUpForTheNext) {
  const auto ca = mvtest::MakeCa("Front CA");
  const auto leaf = mvtest::MakeLeaf(ca, {"127.0.0.1"});
  const auto shortLimit = std::chrono::milliseconds(300);
  struct Case {
    Hostile how;
    Duration connectLimit, requestLimit;
  };
  // The silent front is left to the connect limit alone, the dripping ones to the request's.
  const Case cases[] = {{Hostile::silent, shortLimit, kCtrlRequestLimit},
                        {Hostile::dripHead, meek::kFrontConnectLimit, shortLimit},
                        {Hostile::dripBody, meek::kFrontConnectLimit, shortLimit}};
  for (const auto& [how, connectLimit, requestLimit] : cases) {
    SCOPED_TRACE(static_cast<int>(how));
    LogCapture log;
    mvtest::Run([&](Executor ex) -> awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      auto ctx = NewTlsServerContext(leaf.certPem, leaf.keyPem);
      CO_ASSERT_TRUE(ctx);
      auto bad = TcpListener::Listen(ex, "127.0.0.1:0");
      auto good = TcpListener::Listen(ex, "127.0.0.1:0");
      CO_ASSERT_TRUE(bad && good);
      auto badL = *bad, goodL = *good;
      Spawn(ex, [badL, how, c = *ctx]() { return ServeHostile(badL, how, c); });
      http::ServerOptions opt;
      opt.tls = *ctx;
      http::Handler h = [](http::ResponseWriter& w, http::Request&) -> awaitable<void> {
        co_await w.Write("86400");
      };
      Spawn(ex, [goodL, h, opt]() -> awaitable<void> { co_await http::Serve(goodL, h, opt); });

      auto badFront = http::Url::Parse("https://" + badL->LocalAddr().address);
      auto goodFront = http::Url::Parse("https://" + goodL->LocalAddr().address);
      CO_ASSERT_TRUE(badFront && goodFront);
      RoundTripperList rts;
      rts.push_back(std::make_shared<meek::MeekRoundTripper>(
          *badFront, "api.moravel.test", TlsTrust::Roots(ca.certPem), connectLimit));
      rts.push_back(std::make_shared<meek::MeekRoundTripper>(
          *goodFront, "api.moravel.test", TlsTrust::Roots(ca.certPem), connectLimit));
      std::string url = "https://api.moravel.test/expiration", body = "{}";
      // The bound only keeps a broken build from hanging: the limit in force is 300 ms.
      asio::steady_timer bound(ex, std::chrono::seconds(20));
      auto got = co_await (ctrlRoundTripPostJson(rts, url, body, requestLimit) ||
                           bound.async_wait(asio::use_awaitable));
      badL->Close();
      goodL->Close();
      CO_ASSERT_TRUE(got.index() == 0);
      auto& resp = std::get<0>(got);
      CO_ASSERT_TRUE(resp);
      auto text = co_await resp->body->ReadAll();
      EXPECT_EQ(text.value_or(""), "86400");
    });
    std::vector<std::string> ctrlLines;
    for (const auto& line : log.lines())
      if (line.starts_with("ctrl::")) ctrlLines.push_back(line);
    ASSERT_EQ(ctrlLines.size(), 1u);
    EXPECT_TRUE(ctrlLines[0].starts_with("ctrl::RoundTrip roundtrip error: ")) << ctrlLines[0];
  }
}

// A front that counts its connections and its full TLS handshakes, and answers every
// request with "86400".
struct CountingFront {
  std::shared_ptr<TcpListener> listener;
  int accepts = 0;
  int fullHandshakes = 0;
  int resumed = 0;
  std::vector<ConnPtr> open;  // so that a test can close them from the front's side
};

awaitable<void> ServeCounting(std::shared_ptr<CountingFront> f, TlsContext ctx) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await f->listener->Accept();
    if (!c) co_return;
    ++f->accepts;
    ConnPtr conn = *c;
    f->open.push_back(conn);
    Spawn(ex, [f, conn, ctx]() -> awaitable<void> {
      auto tls = co_await TlsServer(conn, ctx);
      if (!tls) co_return;
      ++((*tls)->SessionReused() ? f->resumed : f->fullHandshakes);
      http::Handler h = [](http::ResponseWriter& w, http::Request&) -> awaitable<void> {
        co_await w.Write("86400");
      };
      co_await http::ServeConn(*tls, h);
    });
  }
}

// The client's default trust is the system store, read from SSL_CERT_FILE: pointed at the
// test CA in a file of this test's own.
class FrontReuseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_.path / "ca.pem").string();
    std::ofstream(path_) << ca_.certPem;
    mvtest::SetEnv("SSL_CERT_FILE", path_);
  }
  void TearDown() override { mvtest::UnsetEnv("SSL_CERT_FILE"); }

  const mvtest::KeyPair ca_ = mvtest::MakeCa("Front CA");
  const mvtest::KeyPair leaf_ = mvtest::MakeLeaf(ca_, {"127.0.0.1"});
  mvtest::TempDir dir_;
  std::string path_;
};

// The device request and the proxy-list request of a start go to the same front through
// the account and the proxy round trippers: they share one connection and one handshake,
// and a connection made after the front closed that one resumes its TLS session.
TEST_F(FrontReuseTest, ControlRequestsToOneFrontShareAConnectionAndResumeTheSession) {
  auto front = std::make_shared<CountingFront>();
  mvtest::Run([&](Executor ex) -> awaitable<void> {
    auto ln = TcpListener::Listen(ex, "127.0.0.1:0");
    CO_ASSERT_TRUE(ln);
    front->listener = *ln;
    auto ctx = NewTlsServerContext(leaf_.certPem, leaf_.keyPem);
    CO_ASSERT_TRUE(ctx);
    Spawn(ex, [front, c = *ctx]() { return ServeCounting(front, c); });

    const std::string meek = "https://" + front->listener->LocalAddr().address;
    clientConfig config;
    config.AccountCtrlUrl = "https://account.moravel.test";
    config.AccountCtrlMeek = {meek + ",account.moravel.test"};
    config.ProxyCtrlUrl = "https://proxy.moravel.test";
    config.ProxyCtrlMeek = {meek + ",proxy.moravel.test"};
    config.UpdateCtrlUrl = "https://update.moravel.test";
    auto args = NewCtrlArgs(config);
    CO_ASSERT_TRUE(args);

    auto ask = [](const RoundTripperList& rts, const http::Url& base) -> awaitable<std::string> {
      auto resp = co_await ctrlRoundTripPostJson(rts, CtrlUrl(base, "/expiration"), "{}",
                                                 kCtrlRequestLimit);
      if (!resp) co_return "error: " + resp.error().message;
      co_return (co_await resp->body->ReadAll()).value_or("error reading");
    };
    EXPECT_EQ(co_await ask(args->AccountCtrlRT, args->AccountCtrlUrl), "86400");
    EXPECT_EQ(co_await ask(args->ProxyCtrlRT, args->ProxyCtrlUrl), "86400");
    EXPECT_EQ(front->accepts, 1);
    EXPECT_EQ(front->fullHandshakes, 1);

    // The front gives the kept connection up; the next request makes a new one.
    for (auto& c : front->open) c->Close();
    const auto until = Clock::now() + std::chrono::seconds(10);
    asio::steady_timer t(ex);
    auto& transport = static_cast<meek::MeekRoundTripper&>(*args->ProxyCtrlRT[0]).transport();
    while (transport->IdleCount() > 0 && Clock::now() < until) {
      t.expires_after(std::chrono::milliseconds(5));
      co_await t.async_wait(use_tuple);
    }
    EXPECT_EQ(co_await ask(args->ProxyCtrlRT, args->ProxyCtrlUrl), "86400");
    EXPECT_EQ(front->accepts, 2);
    EXPECT_EQ(front->fullHandshakes, 1);
    EXPECT_EQ(front->resumed, 1);
    front->listener->Close();
    // The front's sockets go with the loop they belong to, not after it.
    front->open.clear();
    front->listener.reset();
  });
}

}  // namespace
}  // namespace mv
