// The web UI's listener refuses hostile request heads (431, 400 or a closed connection) and
// serves the next request: every page of the client sits behind it.
#include "base/loop.hpp"
#include "net/http_transport.hpp"
#include "net/tcp.hpp"
#include "support/hostile_http.hpp"
#include "support/run.hpp"
#include "webui/fake_client.hpp"
#include "webui/web_ui.hpp"

#include <gtest/gtest.h>

namespace mv {
namespace {

TEST(WebUIHostile, HostileRequestsAreRefusedAndTheNextPageIsServed) {
  mvtest::FakeClient client;
  mvtest::Run([&](Executor ex) -> awaitable<void> {
    FrontEvents events(ex);
    WebUIOptions opt;
    opt.openBrowser = [](const std::string&) -> Result<void> { return {}; };
    opt.now = [] { return std::int64_t{1000}; };
    webUI ui(ex, client, events, opt);
    auto started = ui.start("127.0.0.1:19180");
    CO_ASSERT_TRUE(started);
    const std::string base = ui.base();  // http://127.0.0.1:PORT/PREFIX/
    const std::string hostPort = base.substr(7, base.find('/', 7) - 7);
    const std::string page = base.substr(7 + hostPort.size()) + "mvx.pac";
    auto t = http::Transport::Make();
    for (const auto& tc : mvtest::HostileRequests(hostPort, page)) {
      auto dialed = co_await DialTcp(hostPort);
      CO_ASSERT_TRUE(dialed);
      ConnPtr c = *dialed;
      auto got = co_await mvtest::SendRaw(c, tc);
      EXPECT_EQ(mvtest::CheckAnswer(tc, got), "") << tc.what;
      auto f = co_await mvtest::Fetch(t, "GET", ui.pacUrl());
      CO_ASSERT_TRUE(f);
      EXPECT_EQ(f->status, 200) << tc.what;
      EXPECT_EQ(f->body, ui.pacFile()) << tc.what;
    }
    co_await ui.Stop();
    co_await events.Close();
  });
}

}  // namespace
}  // namespace mv
