// What another web page can make the user's browser send to the UI, and what a name rebound
// to 127.0.0.1 reaches: against every route that changes something, each such request is
// refused and changes nothing, while the same requests from the UI's own pages, the user's
// own visits and programs that are no browser still work. Every answer keeps the pages out
// of frames and their addresses out of Referer.
#include "base/printf.hpp"
#include "net/tcp.hpp"
#include "support/hostile_http.hpp"
#include "support/run.hpp"
#include "webui/fake_client.hpp"
#include "webui/request_guard.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace mv {
namespace {

using mvtest::FakeClient;

constexpr std::string_view kJson = "application/json; charset=utf-8";

// A route that changes something, with a body that would change it.
struct Change {
  std::string method, path, body;
  int accepted;  // its status when it goes through
};

const Change kChanges[] = {
    {"GET", "ping", "", 200},
    {"POST", "setlang", R"({"locale":"zh-CN"})", 200},
    {"POST", "settings/options", R"({"id":"proxy-all","state":1})", 200},
    {"POST", "account/signin", R"({"username":"eve","password":"pw"})", 200},
    {"POST", "account/signup", R"({"username":"eve","password":"pw","password2":"pw"})", 200},
    {"POST", "account/password/reset", R"({"oldpwd":"a","newpwd":"b","newpwd2":"b"})", 200},
    {"GET", "account/signout", "", 303},
    {"POST", "payment/stripe/card", R"({"Price":990,"Currency":"usd","PurchaseID":"src_1"})", 200},
    {"POST", "payment/stripe/alipay", R"({"Price":990,"Currency":"usd"})", 200},
};

// How a request comes. In every text, PORT stands for the UI's port and PREFIX for its
// prefix.
struct Way {
  std::string what;
  int refusal;                      // 0: accepted
  std::vector<std::string> fields;  // header lines besides Host, Content-Type and framing
  std::string host = "127.0.0.1:PORT";  // empty: no Host line
  std::string contentType = std::string(kJson);  // of a POST; empty: none
  std::string authority;                         // an absolute target's "http://host"
  std::string version = "1.1";
};

const std::vector<Way> kWays = {
    // Other origins and sites, as browsers name them.
    {"another site's page", 403, {"Origin: http://evil.example", "Sec-Fetch-Site: cross-site"}},
    {"another site's page, a text/plain body", 403, {"Origin: http://evil.example"}, "127.0.0.1:PORT", "text/plain"},
    {"another site's page, a form", 403, {"Origin: http://evil.example"}, "127.0.0.1:PORT",
     "application/x-www-form-urlencoded"},
    {"a page whose origin is withheld", 403, {"Origin: null"}},
    {"another local server's page", 403, {"Origin: http://127.0.0.1:1", "Sec-Fetch-Site: same-site"}},
    {"the same address over https", 403, {"Origin: https://127.0.0.1:PORT"}},
    {"another origin named by the Referer alone", 403, {"Referer: http://evil.example/attack.html"}},
    {"an image or a link on another site", 403, {"Sec-Fetch-Site: cross-site"}},
    {"a page of the same site", 403, {"Sec-Fetch-Site: same-site"}},
    // Names and targets that are not the UI's own.
    {"a name rebound to 127.0.0.1", 421, {"Origin: http://evil.example:PORT", "Sec-Fetch-Site: same-origin"},
     "evil.example:PORT"},
    {"a rebound name without a port", 421, {}, "evil.example"},
    {"the UI's address with another port", 421, {}, "127.0.0.1:1"},
    {"an absolute target naming another host", 421, {}, "127.0.0.1:PORT", std::string(kJson), "http://evil.example"},
    {"no Host", 400, {}, "", std::string(kJson), "", "1.0"},
    {"two Host lines", 400, {"Host: evil.example"}},
    // The UI's own pages, the user and programs.
    {"the UI's own page", 0, {"Origin: http://127.0.0.1:PORT", "Sec-Fetch-Site: same-origin"}},
    {"the UI's own page under localhost", 0, {"Origin: http://localhost:PORT", "Sec-Fetch-Site: same-origin"},
     "localhost:PORT"},
    {"the UI's own page named by the Referer", 0,
     {"Referer: http://127.0.0.1:PORT/PREFIX/settings", "Sec-Fetch-Site: same-origin"}},
    {"an address the user typed", 0, {"Sec-Fetch-Site: none"}},
    {"a program that is no browser", 0, {}},
    {"the UI's own page, the type in capitals with parameters", 0, {"Origin: http://127.0.0.1:PORT"},
     "127.0.0.1:PORT", "Application/JSON ; charset=UTF-8"},
};

// Bodies the JSON endpoints refuse even from the UI's own page.
const std::vector<Way> kNotJson = {
    {"text/plain", 415, {"Origin: http://127.0.0.1:PORT"}, "127.0.0.1:PORT", "text/plain"},
    {"a form", 415, {"Origin: http://127.0.0.1:PORT"}, "127.0.0.1:PORT", "application/x-www-form-urlencoded"},
    {"a multipart form", 415, {"Origin: http://127.0.0.1:PORT"}, "127.0.0.1:PORT", "multipart/form-data; boundary=x"},
    {"another JSON-like type", 415, {"Origin: http://127.0.0.1:PORT"}, "127.0.0.1:PORT", "text/json"},
    {"no content type", 415, {"Origin: http://127.0.0.1:PORT"}, "127.0.0.1:PORT", ""},
};

std::string Fill(std::string text, const std::string& port, const std::string& prefix) {
  for (auto [from, to] : {std::pair<std::string, std::string>{"PORT", port}, {"PREFIX", prefix}})
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  return text;
}

std::string Wire(const Way& way, const std::string& method, const std::string& path, const std::string& body,
                 const std::string& port, const std::string& prefix) {
  std::string wire = method + " " + Fill(way.authority, port, prefix) + "/" + prefix + "/" + path + " HTTP/" +
                     way.version + "\r\n";
  if (!way.host.empty()) wire += "Host: " + Fill(way.host, port, prefix) + "\r\n";
  for (const auto& f : way.fields) wire += Fill(f, port, prefix) + "\r\n";
  if (method == "POST" && !way.contentType.empty()) wire += "Content-Type: " + way.contentType + "\r\n";
  wire += Sprintf("Content-Length: %d\r\nConnection: close\r\n\r\n", body.size()) + body;
  return wire;
}

// Everything the routes can change, and whether `show` would open a window (a page that
// pinged within the second keeps it from doing so).
std::string StateOf(const FakeClient& c, bool windowOpened) {
  return Sprintf("locale %s, %d stored, user %s, %d control calls, %d payments, %d proxy-all calls, %d restarts, "
                 "window %t",
                 c.locale, c.stored.size(), c.user ? c.user->Username : "none", c.ctrlCalls.size(),
                 c.payments.size(), c.proxyAllCalls.size(), c.reconnects, windowOpened);
}

bool HasPageHeaders(const std::string& answer) {
  const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
  for (const char* line : {"\r\nReferrer-Policy: no-referrer\r\n", "\r\nX-Frame-Options: DENY\r\n",
                           "\r\nContent-Security-Policy: frame-ancestors 'none'\r\n",
                           "\r\nX-Content-Type-Options: nosniff\r\n"})
    if (head.find(line) == std::string::npos) return false;
  return true;
}

struct Outcome {
  mvtest::RawAnswer answer;
  std::string before, after;
};

// Sends `method path` the `way` to a fresh UI over a client signed in as bob.
Outcome Send(const Way& way, const std::string& method, const std::string& path, const std::string& body,
             std::function<void(FakeClient&)> setup = nullptr) {
  FakeClient client;
  client.user = RegUser{.Username = "bob"};
  if (setup) setup(client);
  auto opened = std::make_shared<int>(0);
  WebUIOptions opt;
  opt.openBrowser = [opened](const std::string&) -> Result<void> {
    ++*opened;
    return {};
  };
  opt.now = [] { return std::int64_t{1000}; };
  Outcome out;
  out.before = StateOf(client, true);
  mvtest::Run([&](Executor ex) -> awaitable<void> {
    FrontEvents events(ex);
    webUI ui(ex, client, events, opt);
    auto started = ui.start("127.0.0.1:19180");
    EXPECT_TRUE(started);
    if (started) {
      const std::string addr = ui.base().substr(7, ui.base().find('/', 7) - 7);
      const std::string port = addr.substr(addr.rfind(':') + 1);
      // Named, not a temporary of the co_await expression: GCC 12 destroys those twice.
      const mvtest::HostileRequest req{way.what, Wire(way, method, path, body, port, ui.prefix())};
      auto c = co_await DialTcp(addr);
      EXPECT_TRUE(c);
      if (c) out.answer = co_await mvtest::SendRaw(*c, req);
      ui.show();
    }
    co_await ui.Stop();
    co_await events.Close();
  });
  out.after = StateOf(client, *opened > 0);
  return out;
}

TEST(WebUIGuard, OnlyTheUIsOwnPagesChangeAnything) {
  for (const auto& change : kChanges) {
    std::vector<Way> ways = kWays;
    if (change.method == "POST") ways.insert(ways.end(), kNotJson.begin(), kNotJson.end());
    for (const auto& way : ways) {
      const std::string name = change.path + ", " + way.what;
      const Outcome o = Send(way, change.method, change.path, change.body);
      EXPECT_EQ(o.answer.status(), way.refusal ? way.refusal : change.accepted) << name << "\n" << o.answer.bytes;
      if (way.refusal) {
        EXPECT_EQ(o.after, o.before) << name;
      } else {
        EXPECT_NE(o.after, o.before) << name;
      }
      EXPECT_TRUE(HasPageHeaders(o.answer.bytes)) << name << "\n" << o.answer.bytes;
    }
  }
}

// The routes that only read answer no other name either (the status JSON tells which
// proxies the machine uses), but other sites may link to them: the payment provider sends
// the browser back to the history, and any page may link to the UI's pages.
TEST(WebUIGuard, ReadingRoutesAnswerOnlyTheirOwnNameButAnySite) {
  const auto withPages = [](FakeClient& c) {
    c.files = {
        {"web/base.html", R"({{define "base"}}page{{end}})"},
        {"web/sidebar.html", ""},
        {"web/payment_history.html", ""},
        {"web/static/js/common.js", "//"},
    };
  };
  const Way rebound{"a rebound name", 421, {"Origin: http://evil.example:PORT"}, "evil.example:PORT"};
  const Way linked{"a link on another site", 0, {"Sec-Fetch-Site: cross-site", "Referer: https://pay.example/"}};
  for (const char* path : {"status/json", "mvx.pac", "expiration", "payment/plan", "payment/history",
                           "static/js/common.js", "no/such/route"}) {
    const Outcome refused = Send(rebound, "GET", path, "", withPages);
    EXPECT_EQ(refused.answer.status(), 421) << path << "\n" << refused.answer.bytes;
    EXPECT_TRUE(HasPageHeaders(refused.answer.bytes)) << path;
    const Outcome served = Send(linked, "GET", path, "", withPages);
    EXPECT_EQ(served.answer.status(), std::string_view(path) == "no/such/route" ? 404 : 200)
        << path << "\n" << served.answer.bytes;
    EXPECT_TRUE(HasPageHeaders(served.answer.bytes)) << path;
  }
}

}  // namespace
}  // namespace mv
