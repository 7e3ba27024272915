// The HTTP proxy server against raw clients: hostile heads are refused before any hook runs,
// and the server goes on serving.
#include "net/http_proxy_server.hpp"
#include "support/hostile_http.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

namespace mv::http {
namespace {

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

}  // namespace
}  // namespace mv::http
