// The web UI server over real HTTP on loopback, against a scripted client: the route table,
// the PAC script run in node, the keep-alive and browser opening, the language switch and
// the credit endpoint.
#include "base/chan.hpp"
#include "base/log.hpp"
#include "support/child.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "webui/fake_client.hpp"
#include "webui/pac.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <netinet/in.h>

#include <filesystem>
#include <fstream>

namespace mv {
namespace {

using mvtest::Fetch;
using mvtest::FakeClient;

struct Browser {
  std::int64_t now = 1000;
  std::vector<std::string> opened;
};

WebUIOptions ScriptedOptions(std::shared_ptr<Browser> b) {
  WebUIOptions o;
  o.openBrowser = [b](const std::string& url) -> Result<void> {
    b->opened.push_back(url);
    return {};
  };
  o.now = [b] { return b->now; };
  return o;
}

using UIBody = std::function<awaitable<void>(webUI& ui, std::shared_ptr<http::Transport> t)>;

// Starts a web UI over `client` (PAC proxy 127.0.0.1:19180), runs `body`, stops it.
void WithUI(FakeClient& client, UIBody body, WebUIOptions opt = ScriptedOptions(std::make_shared<Browser>())) {
  mvtest::Run([&](Executor ex) -> awaitable<void> {
    FrontEvents events(ex);
    webUI ui(ex, client, events, opt);
    auto started = ui.start("127.0.0.1:19180");
    EXPECT_TRUE(started) << started.error().message;
    if (started) co_await body(ui, http::Transport::Make());
    co_await ui.Stop();
    co_await events.Close();
  });
}

TEST(WebUI, StartsOnLoopbackUnderARandomPrefix) {
  FakeClient client;
  std::string first;
  for (int i = 0; i < 2; ++i) {
    WithUI(client, [&](webUI& ui, auto) -> awaitable<void> {
      EXPECT_EQ(ui.prefix().size(), 32u);
      EXPECT_EQ(ui.prefix().find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
      EXPECT_TRUE(ui.base().starts_with("http://127.0.0.1:")) << ui.base();
      EXPECT_TRUE(ui.base().ends_with("/" + ui.prefix() + "/")) << ui.base();
      EXPECT_EQ(ui.pacUrl(), ui.base() + "mvx.pac");
      EXPECT_NE(ui.base(), first);
      first = ui.base();
      co_return;
    });
  }
}

TEST(WebUI, RouteTable) {
  FakeClient client;
  client.user = RegUser{.Username = "alice"};
  WithUI(client, [&](webUI& ui, auto t) -> awaitable<void> {
    const std::string p = "/" + ui.prefix();
    const std::string root = ui.base().substr(0, ui.base().size() - p.size() - 1);
    struct Case {
      std::string method, path;
      int status;
      std::string body;      // checked when not "*"
      std::string location;  // checked when the status is a redirect
    } cases[] = {
        {"GET", "/", 404, "404 page not found\n", ""},
        {"GET", p, 404, "404 page not found\n", ""},
        {"GET", p + "/", 404, "404 page not found\n", ""},
        {"GET", "/other/ping", 404, "404 page not found\n", ""},
        {"GET", p + "/Settings", 404, "404 page not found\n", ""},
        {"GET", p + "/ping", 200, "", ""},
        {"POST", p + "/ping", 200, "", ""},  // the method plays no part
        {"GET", p + "/ping?x=1", 200, "", ""},
        {"GET", p + "/ping/", 404, "404 page not found\n", ""},
        {"GET", p + "/ping/more", 404, "404 page not found\n", ""},
        {"GET", p + "/static", 301, "*", p + "/static/"},
        {"GET", p + "/data", 301, "*", p + "/data/"},
        {"GET", p + "/settings", 500, "Internal Server Error\n", ""},  // no page files here
        {"GET", p + "/settings/", 404, "404 page not found\n", ""},
        {"GET", p + "/payment/purchase", 500, "Internal Server Error\n", ""},  // no page files here
        {"GET", p + "/payment/plan", 200, "null", ""},
        // A JSON endpoint takes JSON only, whatever the method.
        {"GET", p + "/account/password/reset", 415, "*", ""},
        {"GET", p + "/account/entry", 303, "*", p + "/payment/purchase"},
        {"GET", p + "/account/entry/", 404, "404 page not found\n", ""},
        {"GET", p + "/mvx.pac", 200, ui.pacFile(), ""},
        {"GET", p + "/mvx.pac/", 404, "404 page not found\n", ""},
    };
    for (const auto& c : cases) {
      auto f = co_await Fetch(t, c.method, root + c.path);
      CO_ASSERT_TRUE(f);
      EXPECT_EQ(f->status, c.status) << c.method << " " << c.path;
      if (c.body != "*") {
        EXPECT_EQ(f->body, c.body) << c.path;
      }
      if (!c.location.empty()) {
        EXPECT_EQ(f->field("Location"), c.location) << c.path;
      }
    }
    auto pac = co_await Fetch(t, "GET", ui.pacUrl());
    CO_ASSERT_TRUE(pac);
    EXPECT_EQ(pac->field("Content-Type"), "application/x-ns-proxy-autoconfig");
  });
}

// The PAC script run for real in node, with the standard PAC functions written as browsers
// define them; resolving a name fails the run, since the script must never look one up.
TEST(WebUI, PacScriptSendsLocalHostsDirectAndTheRestToTheProxy) {
  FakeClient client;
  std::string script;
  WithUI(client, [&](webUI& ui, auto t) -> awaitable<void> {
    auto pac = co_await Fetch(t, "GET", ui.pacUrl());
    CO_ASSERT_TRUE(pac);
    script = pac->body;
  });
  mvtest::TempDir dir;
  const auto pacPath = (dir.path / "mvx.pac").string();
  std::ofstream(pacPath) << script;
  const char* shim = R"js(
    const fs = require('fs');
    function isPlainHostName(h) { return h.indexOf('.') < 0; }
    function shExpMatch(s, p) {
      const re = p.replace(/[.+^${}()|[\]\\]/g, '\\$&').replace(/\*/g, '.*').replace(/\?/g, '.');
      return new RegExp('^' + re + '$').test(s);
    }
    function dnsResolve(h) { throw new Error('resolved ' + h); }
    function ip(a) { return a.split('.').reduce((x, o) => x * 256 + Number(o), 0); }
    function isInNet(h, net, mask) {
      if (!/^\d+\.\d+\.\d+\.\d+$/.test(h)) dnsResolve(h);
      return ((ip(h) & ip(mask)) >>> 0) === ((ip(net) & ip(mask)) >>> 0);
    }
    eval(fs.readFileSync(process.argv[1], 'utf8'));
    for (const h of process.argv.slice(2)) console.log(h + ' => ' + FindProxyForURL('http://' + h + '/', h));
  )js";
  struct Case {
    std::string host;
    bool direct;
  } cases[] = {
      {"localhost", true},  {"printer", true},     {"nas.local", true},  {"10.1.2.3", true},
      {"172.31.0.1", true}, {"192.168.1.1", true}, {"127.0.0.1", true},  {"127.0.1.1", false},
      {"172.32.0.1", false}, {"8.8.8.8", false},   {"example.com", false}, {"www.youtube.com", false},
  };
  std::vector<std::string> argv = {"/usr/bin/env", "node", "-e", shim, pacPath};
  for (const auto& c : cases) argv.push_back(c.host);
  mvtest::Child node(argv);
  ASSERT_EQ(node.Wait(std::chrono::seconds(60)), 0) << node.output();
  const std::string out = node.output();
  for (const auto& c : cases) {
    const std::string want = c.host + " => " + (c.direct ? "DIRECT" : "PROXY 127.0.0.1:19180; DIRECT") + "\n";
    EXPECT_NE(out.find(want), std::string::npos) << c.host << " in:\n" << out;
  }
}

TEST(WebUI, ShowOpensThePurchasePageOncePerSecondAndNotWhileAPagePings) {
  FakeClient client;
  auto browser = std::make_shared<Browser>();
  WithUI(
      client,
      [&](webUI& ui, auto t) -> awaitable<void> {
        const std::string purchase = ui.base() + "payment/purchase";
        ui.show();
        ui.show();  // the same second
        EXPECT_EQ(browser->opened, std::vector<std::string>{purchase});
        browser->now++;
        ui.show();
        EXPECT_EQ(browser->opened.size(), 2u);
        // A page pinging in this second means one is open.
        browser->now++;
        CO_ASSERT_TRUE(co_await Fetch(t, "GET", ui.base() + "ping"));
        ui.show();
        EXPECT_EQ(browser->opened.size(), 2u);
        // The last ping fell in the previous second: the page may be gone.
        browser->now++;
        ui.show();
        EXPECT_EQ(browser->opened.size(), 3u);
      },
      ScriptedOptions(browser));
}

TEST(WebUI, ShowThatCannotStartTheBrowserStillCountsForTheSecond) {
  FakeClient client;
  auto browser = std::make_shared<Browser>();
  auto opt = ScriptedOptions(browser);
  int tries = 0;
  opt.openBrowser = [&](const std::string&) -> Result<void> {
    ++tries;
    return Fail(Error::Other("start xdg-open: No such file or directory"));
  };
  WithUI(
      client,
      [&](webUI& ui, auto) -> awaitable<void> {
        ui.show();
        ui.show();
        EXPECT_EQ(tries, 1);
        co_return;
      },
      opt);
}

TEST(WebUI, SetLangStoresTheNormalisedLocaleAndRefusesABadBody) {
  struct Case {
    std::string body;
    bool tray;
    int status;
    std::string reply;
    std::string locale;                // current afterwards
    std::vector<std::string> stored;  // what reached the database
    int reloads;
  } cases[] = {
      {R"({"locale":"zh-CN"})", false, 200, "", "zh_CN", {"zh_CN"}, 0},
      {R"({"LOCALE":"zh_CN"})", true, 200, "", "zh_CN", {"zh_CN"}, 1},
      // Refused by the locale rules: the current locale stays and is stored again.
      {R"({"locale":"english"})", true, 200, "", "en_US", {"en_US"}, 1},
      {"locale=zh-CN", true, 400, std::string(kBadBodyText) + "\n", "en_US", {}, 0},
      {R"({"locale":5})", true, 400, std::string(kBadBodyText) + "\n", "en_US", {}, 0},
      {"", true, 400, std::string(kBadBodyText) + "\n", "en_US", {}, 0},
  };
  for (const auto& c : cases) {
    FakeClient client;
    client.tray = c.tray;
    WithUI(client, [&](webUI& ui, auto t) -> awaitable<void> {
      std::vector<std::pair<std::string, std::string>> fields = {{"Content-Type", "application/json; charset=utf-8"}};
      auto f = co_await Fetch(t, "POST", ui.base() + "setlang", fields, c.body);
      CO_ASSERT_TRUE(f);
      EXPECT_EQ(f->status, c.status) << c.body;
      EXPECT_EQ(f->body, c.reply) << c.body;
      if (c.status == 200) {
        EXPECT_EQ(f->field("Content-Type"), "") << c.body;
      }
    });
    EXPECT_EQ(client.locale, c.locale) << c.body;
    EXPECT_EQ(client.stored, c.stored) << c.body;
    EXPECT_EQ(client.titleReloads, c.reloads) << c.body;
  }
}

TEST(WebUI, ExpirationIsAPlainTextNumber) {
  for (std::int64_t left : {std::int64_t{-1}, std::int64_t{259200}}) {
    FakeClient client;
    client.expirationLeft = left;
    WithUI(client, [&](webUI& ui, auto t) -> awaitable<void> {
      auto f = co_await Fetch(t, "GET", ui.base() + "expiration");
      CO_ASSERT_TRUE(f);
      EXPECT_EQ(f->status, 200);
      EXPECT_EQ(f->body, std::to_string(left));
      EXPECT_EQ(f->field("Content-Type"), "text/plain; charset=utf-8");
    });
  }
}

// Shuts down this process's listening socket on `port` from outside its owner: its accepts
// fail from then on, as when the system takes the socket away.
bool BreakListener(std::uint16_t port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int listening = 0;
    socklen_t optlen = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.sin_family == AF_INET &&
        ntohs(addr.sin_port) == port && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) == 0 &&
        listening)
      return ::shutdown(fd, SHUT_RDWR) == 0;
  }
  return false;
}

TEST(WebUI, ServingThatFailsIsLoggedAndPublished) {
  FakeClient client;
  LogCapture log;
  mvtest::Run([&](Executor ex) -> awaitable<void> {
    Chan<Error> failures(ex, 1);  // outlives the bus that holds a pointer to it
    FrontEvents events(ex);
    // The handler captures a plain pointer: GCC 12 destroys the handler's temporary in this
    // co_await expression twice, which a captured shared_ptr does not survive.
    co_await events.ListenOn_WEBUI_ERROR([f = &failures](Error err) -> awaitable<void> {
      f->TrySend(err);
      co_return;
    });
    webUI ui(ex, client, events);
    CO_ASSERT_TRUE(ui.start("127.0.0.1:19180"));
    auto port = static_cast<std::uint16_t>(std::stoi(ui.base().substr(ui.base().rfind(':') + 1)));
    CO_ASSERT_TRUE(BreakListener(port));
    auto err = co_await failures.Recv();
    CO_ASSERT_TRUE(err);
    EXPECT_TRUE(log.Contains("UI stopped: " + err->message)) << err->message;
    co_await ui.Stop();
    co_await events.Close();
  });
}

TEST(WebUI, StoppingEndsServingWithoutAnErrorEvent) {
  FakeClient client;
  LogCapture log;
  WithUI(client, [&](webUI& ui, auto t) -> awaitable<void> {
    CO_ASSERT_TRUE(co_await Fetch(t, "GET", ui.base() + "ping"));
  });
  EXPECT_FALSE(log.Contains("UI stopped"));
}


// Any local program can connect: one that sends nothing, half a head, or goes quiet after a
// request is closed once the server's limits run out.
TEST(WebUI, IdleAndHalfSentRequestsAreClosed) {
  FakeClient client;
  auto opt = ScriptedOptions(std::make_shared<Browser>());
  opt.server.readHeaderTimeout = std::chrono::milliseconds(50);
  opt.server.idleTimeout = std::chrono::milliseconds(100);
  WithUI(client, [&](webUI& ui, auto) -> awaitable<void> {
    const std::string addr = ui.base().substr(7, ui.base().find('/', 7) - 7);
    const std::string ping = "GET /" + ui.prefix() + "/ping HTTP/1.1\r\nHost: " + addr + "\r\n\r\n";
    const std::pair<std::string, std::string> cases[] = {
        {"silent", ""}, {"half a head", "GET / HTTP/1.1\r\nHo"}, {"idle after a request", ping}};
    for (const auto& [what, wire] : cases) {
      auto c = co_await DialTcp(addr);
      CO_ASSERT_TRUE(c);
      if (!wire.empty()) co_await (*c)->Write(asio::buffer(wire));
      (*c)->SetReadDeadline(DeadlineIn(std::chrono::seconds(20)));  // a guard, not a limit
      std::string got;
      char buf[4096];
      Result<std::size_t> n = std::size_t{0};
      while ((n = co_await (*c)->Read(asio::buffer(buf)))) got.append(buf, *n);
      EXPECT_TRUE(n.error().Is(ErrorKind::eof)) << what << ": " << n.error().message;
      EXPECT_EQ(got.starts_with("HTTP/1.1 200"), wire == ping) << what << ": " << got;
    }
  }, opt);
}

// A page's bodies are a few hundred bytes: one that stops part way, or keeps trickling in,
// is cut once the whole body's time is up, as a slow head is.
TEST(WebUI, BodiesThatStopOrTrickleAreClosed) {
  FakeClient client;
  auto opt = ScriptedOptions(std::make_shared<Browser>());
  opt.server.readBodyTimeout = std::chrono::milliseconds(200);
  WithUI(client, [&](webUI& ui, auto) -> awaitable<void> {
    const std::string addr = ui.base().substr(7, ui.base().find('/', 7) - 7);
    const std::string head = "POST /" + ui.prefix() + "/setlang HTTP/1.1\r\nHost: " + addr +
                             "\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{";
    const auto guard = std::chrono::seconds(20);  // bounds a hang; the limit is what closes
    for (const bool trickle : {false, true}) {
      auto c = co_await DialTcp(addr);
      CO_ASSERT_TRUE(c);
      CO_ASSERT_TRUE(co_await (*c)->Write(asio::buffer(head)));
      bool closed = false;
      if (trickle) {
        // A byte every 20 ms; once the server has closed, a write fails.
        for (const auto end = Clock::now() + guard; !closed && Clock::now() < end;) {
          closed = !co_await (*c)->Write(asio::buffer(std::string_view(" ")));
          co_await Sleep(std::chrono::milliseconds(20));
        }
      } else {
        (*c)->SetReadDeadline(DeadlineIn(guard));
        char buf[4096];
        Result<std::size_t> n = std::size_t{0};
        while ((n = co_await (*c)->Read(asio::buffer(buf)))) {
        }
        closed = !n.error().IsTimeout();
      }
      EXPECT_TRUE(closed) << (trickle ? "trickling" : "stopped");
      (*c)->Close();
    }
    EXPECT_TRUE(client.stored.empty());
  }, opt);
}

}  // namespace
}  // namespace mv
