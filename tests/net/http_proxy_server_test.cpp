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

}  // namespace
}  // namespace mv::http
