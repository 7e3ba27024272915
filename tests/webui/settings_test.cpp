// The settings page and its option change over real HTTP, against a scripted client.
#include "support/run.hpp"
#include "webui/fake_client.hpp"

#include <gtest/gtest.h>

namespace mv {
namespace {

using mvtest::FakeClient;
using mvtest::Fetch;

using UIBody = std::function<awaitable<void>(webUI& ui, std::shared_ptr<http::Transport> t)>;

// Runs `body` against a started UI. If `start` fails, the failure is recorded and `body` is
// skipped, but both shutdown steps still run. `Stop` is awaited before `events.Close()`, because
// the UI was built on `events`. The port is fixed, so one run has to finish stopping before the
// next asks for the same address.
void WithUI(FakeClient& client, UIBody body) {
  mvtest::Run([&](Executor ex) -> awaitable<void> {
    FrontEvents events(ex);
    webUI ui(ex, client, events);
    auto started = ui.start("127.0.0.1:19180");
    EXPECT_TRUE(started) << started.error().message;
    if (started) co_await body(ui, http::Transport::Make());
    co_await ui.Stop();
    co_await events.Close();
  });
}

// Every case runs signed out: the switch is applied all the same.
TEST(SettingsOptions, OnlyProxyAllWithZeroOrOneIsStoredThenSwitched) {
  // Two kinds of refusal are told apart below. A body that is not an object with an integer
  // `state` gets 400 and this text, while a well-formed one with another id or a state such as 2
  // gets 200 and changes nothing. 4294967297 is 2^32 + 1, which would become 1 if it were cut to
  // 32 bits, so it has to fail as a bad body.
  const std::string bad = std::string(kBadBodyText) + "\n";
  struct Case {
    std::string body;
    int status;
    std::string reply;
    // The calls expected on the client, in order; an empty list means nothing was stored or
    // switched.
    std::vector<std::string> calls;
  } cases[] = {
      {R"({"id":"proxy-all","state":1})", 200, "", {"store on", "switch on"}},
      {R"({"ID":"proxy-all","STATE":0})", 200, "", {"store off", "switch off"}},
      {R"({"state":1,"id":"proxy-all","extra":[1]})", 200, "", {"store on", "switch on"}},
      // A missing state is 0.
      {R"({"id":"proxy-all"})", 200, "", {"store off", "switch off"}},
      {R"({"id":"Proxy-All","state":1})", 200, "", {}},
      {R"({"id":"proxy-all ","state":1})", 200, "", {}},
      {R"({"id":"other","state":1})", 200, "", {}},
      {R"({"id":"proxy-all","state":2})", 200, "", {}},
      {R"({"id":"proxy-all","state":-1})", 200, "", {}},
      {R"({"id":"proxy-all","state":"1"})", 400, bad, {}},
      {R"({"id":"proxy-all","state":true})", 400, bad, {}},
      {R"({"id":"proxy-all","state":1.5})", 400, bad, {}},
      {R"({"id":"proxy-all","state":4294967297})", 400, bad, {}},
      {"id=proxy-all&state=1", 400, bad, {}},
      {R"([{"id":"proxy-all","state":1}])", 400, bad, {}},
      {"", 400, bad, {}},
  };
  // A fresh client for each case keeps `proxyAllCalls` from carrying over the calls of the case
  // before.
  for (const auto& c : cases) {
    FakeClient client;
    WithUI(client, [&](webUI& ui, auto t) -> awaitable<void> {
      std::vector<std::pair<std::string, std::string>> fields = {{"Content-Type", "application/json; charset=utf-8"}};
      auto f = co_await Fetch(t, "POST", ui.base() + "settings/options", fields, c.body);
      // A coroutine cannot contain the plain `return` of gtest's ASSERT macros, hence the CO_
      // form. It guards the dereferences of `f` that follow.
      CO_ASSERT_TRUE(f);
      EXPECT_EQ(f->status, c.status) << c.body;
      EXPECT_EQ(f->body, c.reply) << c.body;
      if (c.status == 200) {
        EXPECT_EQ(f->field("Content-Type"), "") << c.body;
      }
    });
    // Read after `WithUI` has returned, so the UI has already stopped and can add no more calls.
    EXPECT_EQ(client.proxyAllCalls, c.calls) << c.body;
  }
}

TEST(SettingsOptions, ChangesApplyInTheOrderTheyArrive) {
  FakeClient client;
  client.user = RegUser{.Username = "alice"};
  WithUI(client, [&](webUI& ui, auto t) -> awaitable<void> {
    for (const char* body : {R"({"id":"proxy-all","state":1})", R"({"id":"proxy-all","state":0})",
                             R"({"id":"proxy-all","state":1})"}) {
      std::vector<std::pair<std::string, std::string>> fields = {{"Content-Type", "application/json; charset=utf-8"}};
      auto f = co_await Fetch(t, "POST", ui.base() + "settings/options", fields, body);
      CO_ASSERT_TRUE(f);
      EXPECT_EQ(f->status, 200);
    }
  });
  const std::vector<std::string> want = {"store on", "switch on", "store off", "switch off", "store on", "switch on"};
  EXPECT_EQ(client.proxyAllCalls, want);
  EXPECT_TRUE(client.settings.ProxyAll);
}

TEST(SettingsPage, SignedOutGoesToTheSignInPageAndSignedInSeesTheSettings) {
  FakeClient client;
  // The brackets and the bar in "base" show where each part landed: `[menu|...]` means that the
  // sidebar file replaced the empty default and the content came second.
  client.files = {
      {"web/base.html", R"({{define "base"}}[{{template "sidebar" .}}|{{template "content" .}}]{{end}})"
                        R"({{define "sidebar"}}{{end}})"},
      {"web/sidebar.html", R"({{define "sidebar"}}menu{{end}})"},
      {"web/settings.html",
       R"({{define "content"}}{{.HttpProxy}} {{.SocksProxy}} <input id="proxy-all" {{if .ProxyAll}}checked{{end}}>{{end}})"},
  };
  client.settings = {"127.0.0.1:8080", "127.0.0.1:1080", true};
  WithUI(client, [&](webUI& ui, auto t) -> awaitable<void> {
    auto out = co_await Fetch(t, "GET", ui.base() + "settings");
    CO_ASSERT_TRUE(out);
    EXPECT_EQ(out->status, 303);
    EXPECT_EQ(out->field("Location"), "/" + ui.prefix() + "/account/entry");
    EXPECT_EQ(client.expirationAsked, 0);  // nothing rendered

    // The user is set while the same UI keeps running, so the second request succeeds only if
    // sign-in is looked up per request.
    client.user = RegUser{.Username = "alice"};
    auto on = co_await Fetch(t, "GET", ui.base() + "settings");
    CO_ASSERT_TRUE(on);
    EXPECT_EQ(on->status, 200);
    EXPECT_EQ(on->body, R"([menu|127.0.0.1:8080 127.0.0.1:1080 <input id="proxy-all" checked>])");
    EXPECT_EQ(on->field("Content-Type"), "text/html; charset=utf-8");

    // The page reads the switch as stored at each request.
    client.settings.ProxyAll = false;
    auto off = co_await Fetch(t, "GET", ui.base() + "settings");
    CO_ASSERT_TRUE(off);
    // The space before `>` is template text outside the `if`, so it stays when `checked` is left
    // out.
    EXPECT_EQ(off->body, R"([menu|127.0.0.1:8080 127.0.0.1:1080 <input id="proxy-all" >])");
  });
}

}  // namespace
}  // namespace mv
