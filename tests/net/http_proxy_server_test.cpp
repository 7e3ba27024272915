// The HTTP proxy server against raw clients: hostile heads are refused before any hook runs,
// and the server goes on serving.
#include "net/http_proxy_server.hpp"
#include "support/hostile_http.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

#include <array>

namespace mv::http {
namespace {

using namespace std::chrono_literals;

TEST(ProxyServer, HostileHeadsAreRefusedAndTheServerGoesOn) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto hooked = std::make_shared<int>(0);
    PlainHook plain = [hooked](Request& req, ProxyCtx&) -> awaitable<Response> {
      ++*hooked;
      co_return NewResponse(req, "text/plain", 200, "hooked");
    };
    ConnectHook connect = [](std::string, ProxyCtx&) -> awaitable<ConnectAction> {
      co_return ConnectAction::Reject();
    };
    auto server = std::make_shared<ProxyServer>(plain, connect);
    auto l = TcpListener::Listen(ex, "127.0.0.1:0");
    CO_ASSERT_TRUE(l);
    auto listener = *l;
    Spawn(ex, [server, listener]() -> awaitable<void> { co_await server->Serve(listener); });

    mvtest::HostileRequest normal{"normal", "GET http://x.test/ HTTP/1.1\r\nHost: x.test\r\nConnection: close\r\n\r\n",
                                  200};
    for (const auto& tc : mvtest::HostileRequests("x.test", "http://x.test/")) {
      auto dialed = co_await DialTcp(listener->LocalAddr().address);
      CO_ASSERT_TRUE(dialed);
      ConnPtr c = *dialed;
      auto got = co_await mvtest::SendRaw(c, tc);
      EXPECT_EQ(mvtest::CheckAnswer(tc, got), "") << tc.what;
      auto next = co_await DialTcp(listener->LocalAddr().address);
      CO_ASSERT_TRUE(next);
      ConnPtr n = *next;
      auto answered = co_await mvtest::SendRaw(n, normal);
      EXPECT_EQ(mvtest::CheckAnswer(normal, answered), "") << tc.what;
      EXPECT_TRUE(answered.bytes.ends_with("hooked")) << tc.what;
    }
    // Only the normal requests and the one whose head was sound (its body was not) got
    // as far as the hook.
    EXPECT_EQ(*hooked, static_cast<int>(mvtest::HostileRequests("x.test").size()) + 1);
    listener->Close();
  });
}

// A request must name its destination: an empty host (which a dial would take for the local
// machine) is malformed (RFC 9110 4.2.1), so neither hook is asked; the next request is
// served.
TEST(ProxyServer, RequestsWithAnEmptyHostGet400WithoutReachingAHook) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto hooked = std::make_shared<std::vector<std::string>>();
    PlainHook plain = [hooked](Request& req, ProxyCtx&) -> awaitable<Response> {
      hooked->push_back(req.url.host);
      co_return NewResponse(req, "text/plain", 200, "hooked");
    };
    ConnectHook connect = [hooked](std::string host, ProxyCtx&) -> awaitable<ConnectAction> {
      hooked->push_back(host);
      co_return ConnectAction::Reject();
    };
    auto server = std::make_shared<ProxyServer>(plain, connect);
    auto l = TcpListener::Listen(ex, "127.0.0.1:0");
    CO_ASSERT_TRUE(l);
    auto listener = *l;
    Spawn(ex, [server, listener]() -> awaitable<void> { co_await server->Serve(listener); });

    const std::vector<mvtest::HostileRequest> cases = {
        {"CONNECT :443", "CONNECT :443 HTTP/1.1\r\nHost: :443\r\n\r\n", 400},
        {"CONNECT [] with a port", "CONNECT []:443 HTTP/1.1\r\nHost: x.test\r\n\r\n", 400},
        {"absolute form with an empty host and a port", "GET http://:80/ HTTP/1.1\r\nHost: x.test\r\n\r\n", 400},
        {"absolute form with an empty host", "GET http:///index.html HTTP/1.1\r\nHost: x.test\r\n\r\n", 400},
        {"https absolute form with an empty host", "GET https://:443/ HTTP/1.1\r\nHost: x.test\r\n\r\n", 400},
    };
    mvtest::HostileRequest normal{"normal", "GET http://x.test/ HTTP/1.1\r\nHost: x.test\r\nConnection: close\r\n\r\n",
                                  200};
    for (const auto& tc : cases) {
      auto dialed = co_await DialTcp(listener->LocalAddr().address);
      CO_ASSERT_TRUE(dialed);
      ConnPtr c = *dialed;
      auto got = co_await mvtest::SendRaw(c, tc);
      EXPECT_EQ(mvtest::CheckAnswer(tc, got), "") << tc.what;
      auto next = co_await DialTcp(listener->LocalAddr().address);
      CO_ASSERT_TRUE(next);
      ConnPtr n = *next;
      auto answered = co_await mvtest::SendRaw(n, normal);
      EXPECT_EQ(mvtest::CheckAnswer(normal, answered), "") << tc.what;
    }
    EXPECT_EQ(*hooked, std::vector<std::string>(cases.size(), "x.test"));
    listener->Close();
  });
}


// A body that gives `pieces` one at a time, `pause` apart: a download slower than the
// server's limits on request heads.
class SlowBody final : public BodyReader {
 public:
  SlowBody(std::vector<std::string> pieces, Duration pause) : pieces_(std::move(pieces)), pause_(pause) {}
  awaitable<Result<std::size_t>> Read(asio::mutable_buffer b) override {
    if (next_ == pieces_.size()) co_return Fail(Error::Eof());
    co_await Sleep(pause_);
    const auto& p = pieces_[next_++];
    std::memcpy(b.data(), p.data(), p.size());
    co_return p.size();
  }
  void Close() override {}

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
  Duration pause_;
};

// Echoes what a CONNECT client sends until it ends.
awaitable<void> Echo(ConnPtr c) {
  std::array<char, 1024> buf;
  for (;;) {
    auto n = co_await c->Read(asio::buffer(buf));
    if (!n) break;
    if (auto w = co_await c->Write(asio::buffer(buf.data(), *n)); w.err) break;
  }
  c->Close();
}

// A peer that connects and stays silent, or sends half a head, or goes quiet between
// requests, is closed once the limit runs out; a slow download and a quiet tunnel, which
// last longer than either limit, are not cut.
TEST(ProxyServer, IdleAndHalfSentHeadsAreClosedButBodiesAndTunnelsAreNot) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    constexpr auto kPause = 60ms;
    PlainHook plain = [kPause](Request& req, ProxyCtx&) -> awaitable<Response> {
      Response resp = NewResponse(req, "text/plain", 200, "");
      resp.contentLength = -1;
      resp.body = std::make_shared<SlowBody>(std::vector<std::string>{"a", "b", "c", "d", "e"}, kPause);
      co_return resp;
    };
    ConnectHook connect = [](std::string, ProxyCtx&) -> awaitable<ConnectAction> {
      HijackFunc echo = [](Request&, ConnPtr c, ProxyCtx&) { return Echo(std::move(c)); };
      co_return ConnectAction::Hijack(std::move(echo));
    };
    auto server = std::make_shared<ProxyServer>(plain, connect);
    auto l = TcpListener::Listen(ex, "127.0.0.1:0");
    CO_ASSERT_TRUE(l);
    auto listener = *l;
    ServerOptions opt;
    opt.readHeaderTimeout = 50ms;
    opt.idleTimeout = 100ms;
    Spawn(ex, [server, listener, opt]() -> awaitable<void> { co_await server->Serve(listener, opt); });

    const std::string get = "GET http://x.test/ HTTP/1.1\r\nHost: x.test\r\n\r\n";
    struct Case {
      std::string what;
      std::string wire;  // sent at once; the server must then close
      bool answered;     // whether a full answer comes before the close
    };
    const std::vector<Case> cases = {
        {"silent after connecting", "", false},
        {"half a head", "GET http://x.test/ HTTP/1.1\r\nHo", false},
        {"idle after a request", get, true},
        {"half a head after a request", get + "GET http://x.test/ HTTP/1.1\r\nHo", true},
    };
    for (const auto& tc : cases) {
      auto dialed = co_await DialTcp(listener->LocalAddr().address);
      CO_ASSERT_TRUE(dialed);
      mvtest::HostileRequest req{tc.what, tc.wire, 0};
      auto got = co_await mvtest::SendRaw(*dialed, req);
      EXPECT_TRUE(got.closed) << tc.what;
      EXPECT_EQ(got.bytes.ends_with("1\r\ne\r\n0\r\n\r\n"), tc.answered) << tc.what << ": " << got.bytes;
    }

    // A tunnel that stays quiet longer than both limits still carries bytes.
    auto dialed = co_await DialTcp(listener->LocalAddr().address);
    CO_ASSERT_TRUE(dialed);
    ConnPtr c = *dialed;
    const std::string connectHead = "CONNECT x.test:443 HTTP/1.1\r\nHost: x.test:443\r\n\r\n";
    CO_ASSERT_FALSE((co_await c->Write(asio::buffer(connectHead))).err);
    std::string seen;
    std::array<char, 256> buf;
    for (const std::string ping : {"one", "two"}) {
      co_await Sleep(150ms);
      CO_ASSERT_FALSE((co_await c->Write(asio::buffer(ping))).err);
      c->SetReadDeadline(DeadlineIn(20s));  // a guard against a hang, not a time limit
      while (!seen.ends_with(ping)) {
        auto n = co_await c->Read(asio::buffer(buf));
        if (!n) {
          ADD_FAILURE() << ping << ": " << n.error().message;
          co_return;
        }
        seen.append(buf.data(), *n);
      }
    }
    EXPECT_EQ(seen, "HTTP/1.0 200 OK\r\n\r\nonetwo");
    c->Close();
    listener->Close();
  });
}

}  // namespace
}  // namespace mv::http
