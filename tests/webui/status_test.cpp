// The status page and its JSON over real HTTP, against a scripted client.
#include "support/run.hpp"
#include "webui/fake_client.hpp"

#include <gtest/gtest.h>

namespace mv {
namespace {

using mvtest::FakeClient;
using mvtest::Fetch;

using UIBody = std::function<awaitable<void>(webUI& ui, std::shared_ptr<http::Transport> t)>;

// Gives `body` a running UI and a transport to reach it. A failed `start` is reported and `body`
// is skipped, yet the UI is still stopped, and only then are the events it was given closed.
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

// Takes milliseconds since the Unix epoch. The JSON reports times in the same unit, so
// 1700000000123 put in here is expected back unchanged.
SystemTime AtMillis(std::int64_t ms) { return SystemTime(std::chrono::milliseconds(ms)); }

// Builds a proxy whose second member carries key material. The expected JSON has only Addr,
// Region, Type and Category for a proxy, so that member must be dropped and not just escaped.
ProxyInfo Hostile(std::string addr, std::string category) {
  return ProxyInfo{std::move(addr), R"({"Key":"c2VjcmV0LWtleQ=="})", "hk", "shadowsocks", std::move(category)};
}

// Cut to whole milliseconds, the unit of the reply's `Now`, so that the two can be compared
// directly.
std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The body with its "Now" member (the client's clock) replaced by 0, after checking that it
// lies between `from` and `to`.
std::string WithoutNow(std::string body, std::int64_t from, std::int64_t to) {
  const std::string key = "\"Now\":";
  const auto at = body.find(key);
  EXPECT_NE(at, std::string::npos) << body;
  // EXPECT does not stop the function, so it returns here before `at` is used as an offset. The
  // unchanged body then fails the caller's comparison as well.
  if (at == std::string::npos) return body;
  const auto start = at + key.size();
  // Relies on another member following `Now`: `"Now":1700000000456,"Tunnel"` becomes
  // `"Now":0,"Tunnel"`.
  const auto end = body.find(',', start);
  const std::int64_t now = std::stoll(body.substr(start, end - start));
  EXPECT_GE(now, from);
  EXPECT_LE(now, to);
  return body.replace(start, end - start, "0");
}

TEST(StatusJson, ShapeAndEscapingOfWhatTheBackendReports) {
  backendStatus connected;
  connected.state = State::CONNECTED;
  connected.stateSince = AtMillis(1700000000123);
  // Addresses and categories come from the service: markup in them must reach the page as
  // text, and the key material must not reach it at all.
  connected.tunnel = tunnelStatus{Hostile("<img src=x onerror=alert(1)>:443", "paid&free"), AtMillis(1700000001000), 2};
  connected.lastRace = raceStatus{
      AtMillis(1700000000000),
      {{Hostile("<img src=x onerror=alert(1)>:443", "paid&free"), true, ProxyConnResult::tunestd, 37},
       {Hostile("</script><script>alert(2)</script>", "paid"), true, ProxyConnResult::connfail, 0},
       {Hostile("m.example", "paid-backup"), true, std::nullopt, 0},
       {Hostile("n.example", "paid"), false, std::nullopt, 0}}};
  connected.tunnelled = {5, 2};
  connected.direct = {3, 0};
  connected.countingSince = AtMillis(1699999999000);

  // Failing and waiting to try again; the error's text may quote what a peer sent.
  backendStatus failing;
  failing.state = State::CONNECT_FAILED;
  failing.stateSince = AtMillis(1700000000123);
  failing.lastFailure = failureStatus{FailedStep::control, "dial tcp <b>x</b>:18443: Connection refused",
                                      AtMillis(1700000000100)};
  failing.nextTry = AtMillis(1700000005123);

  const std::string img = R"({"Addr":"\u003cimg src=x onerror=alert(1)\u003e:443","Region":"hk","Type":"shadowsocks","Category":"paid\u0026free"})";
  struct Case {
    const char* name;
    backendStatus status;
    std::string want;
  } cases[] = {
      {"connected, with a race",
       connected,
       R"({"State":"CONNECTED","Since":1700000000123,"Now":0,"Failure":null,"NextTry":0,"Tunnel":{"Proxy":)" + img +
           R"(,"Since":1700000001000,"Connections":2},"Race":{"Started":1700000000000,"Attempts":[{"Proxy":)" + img +
           R"(,"Tried":true,"Result":"tunestd","Latency":37},)"
           R"({"Proxy":{"Addr":"\u003c/script\u003e\u003cscript\u003ealert(2)\u003c/script\u003e","Region":"hk","Type":"shadowsocks","Category":"paid"},"Tried":true,"Result":"connfail","Latency":0},)"
           R"({"Proxy":{"Addr":"m.example","Region":"hk","Type":"shadowsocks","Category":"paid-backup"},"Tried":true,"Result":"","Latency":0},)"
           R"({"Proxy":{"Addr":"n.example","Region":"hk","Type":"shadowsocks","Category":"paid"},"Tried":false,"Result":"","Latency":0}]},)"
           R"("Tunnelled":{"Total":5,"Open":2},"Direct":{"Total":3,"Open":0},"CountingSince":1699999999000})"},
      {"failing, with the step, its error and the next try",
       failing,
       R"({"State":"CONNECT_FAILED","Since":1700000000123,"Now":0,"Failure":{"Step":"control",)"
       R"("Error":"dial tcp \u003cb\u003ex\u003c/b\u003e:18443: Connection refused","At":1700000000100},)"
       R"("NextTry":1700000005123,"Tunnel":null,"Race":null,"Tunnelled":{"Total":0,"Open":0},)"
       R"("Direct":{"Total":0,"Open":0},"CountingSince":0})"},
      {"before the backend exists",
       backendStatus{},
       R"({"State":"STOPPED","Since":0,"Now":0,"Failure":null,"NextTry":0,"Tunnel":null,"Race":null,"Tunnelled":{"Total":0,"Open":0},)"
       R"("Direct":{"Total":0,"Open":0},"CountingSince":0})"},
  };
  for (const auto& c : cases) {
    FakeClient client;  // signed out: the status is the machine's
    client.status = c.status;
    WithUI(client, [&](webUI& ui, auto t) -> awaitable<void> {
      const auto from = NowMillis();
      auto f = co_await Fetch(t, "GET", ui.base() + "status/json");
      const auto to = NowMillis();
      CO_ASSERT_TRUE(f);
      EXPECT_EQ(f->status, 200) << c.name;
      EXPECT_EQ(f->field("Content-Type"), "text/plain; charset=utf-8") << c.name;
      EXPECT_EQ(f->field("Cache-Control"), "no-store") << c.name;
      EXPECT_EQ(f->body.find_first_of("<>&"), std::string::npos) << c.name;
      EXPECT_EQ(f->body.find("c2VjcmV0"), std::string::npos) << c.name;
      EXPECT_EQ(WithoutNow(f->body, from, to), c.want) << c.name;
    });
  }
}

// No user is set, and the page must still come with 200; the settings page answers the same
// situation with a redirect.
TEST(StatusPage, RendersSignedOutWithTheMenu) {
  FakeClient client;
  client.files = {
      {"web/base.html", R"({{define "base"}}[{{template "sidebar" .}}|{{template "content" .}}]{{end}})"
                        R"({{define "sidebar"}}{{end}})"},
      {"web/sidebar.html", R"({{define "sidebar"}}menu{{end}})"},
      {"web/status.html", R"({{define "content"}}<h1>{{h_i18n "I_LANG_EN_US"}}</h1>{{end}})"},
  };
  WithUI(client, [&](webUI& ui, auto t) -> awaitable<void> {
    auto page = co_await Fetch(t, "GET", ui.base() + "status");
    CO_ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->field("Content-Type"), "text/html; charset=utf-8");
    // None of the three template files contains the word "English", so it can only come from the
    // `h_i18n` call.
    EXPECT_EQ(page->body, "[menu|<h1>English</h1>]");
  });
}

}  // namespace
}  // namespace mv
