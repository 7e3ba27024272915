// The page framework: the helper table, the credit banner, the language selector, the error
// texts, the form reply, and pages rendered from the archive's templates over real HTTP.
#include "base/log.hpp"
#include "base/version.hpp"
#include "model/error_status.hpp"
#include "support/run.hpp"
#include "webui/fake_client.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <variant>

namespace mv {
namespace {

using mvtest::FakeClient;
using mvtest::Fetch;

TEST(WebUIPages, CreditBanner) {
  FakeClient client;
  struct Case {
    std::int64_t left;
    std::string want;
  } cases[] = {
      {259200, ""},
      {10000000, ""},
      {259199, "<span class=\"text-warning\">[Your full-speed credit expiring in 2 days, please purchase credit]</span>"},
      {86399, "<span class=\"text-warning\">[Your full-speed credit expiring in 0 days, please purchase credit]</span>"},
      {0, "<span class=\"text-danger\">[Your credit has expired]</span>"},
      {-1, "<span class=\"text-warning\">[Your full-speed credit expiring in 0 days, please purchase credit]</span>"},
  };
  for (const auto& c : cases) EXPECT_EQ(helper_status(client, c.left), c.want) << c.left;
}

TEST(WebUIPages, LanguageSelectorMarksTheCurrentLocaleOnly) {
  struct Case {
    std::string locale;
    std::string want;
  } cases[] = {
      {"en_US",
       "<select id=\"langselector\"><option value=\"en_US\" selected> English </option>"
       "<option value=\"zh_CN\" > 中文 </option></select>"},
      {"zh_CN",
       "<select id=\"langselector\"><option value=\"en_US\" > English </option>"
       "<option value=\"zh_CN\" selected> 中文 </option></select>"},
      {"en",
       "<select id=\"langselector\"><option value=\"en_US\" > English </option>"
       "<option value=\"zh_CN\" > 中文 </option></select>"},
  };
  for (const auto& c : cases) {
    FakeClient client;
    client.locale = c.locale;
    EXPECT_EQ(helper_langSelector(client), c.want) << c.locale;
  }
}

TEST(WebUIPages, ErrorMessages) {
  FakeClient client;
  client.translations["I_ERR_WRONG_USER_PWD"] = "Wrong username or password";
  EXPECT_EQ(errorMessage(client, ErrorStatus{kStatusUserExist}), "Username already token");
  EXPECT_EQ(errorMessage(client, ErrorStatus{kStatusWrongUserPwd}), "Wrong username or password");
  // A status whose text is no locale key has no text for the user.
  EXPECT_EQ(errorMessage(client, ErrorStatus{kStatusInvalidCookie}), "");
  EXPECT_EQ(errorMessage(client, Error::Timeout()), "Something wrong :(");
}

TEST(WebUIPages, HelperTable) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    FakeClient client;
    FrontEvents events(ex);
    webUI ui(ex, client, events);
    auto page = std::make_shared<PageState>();
    page->expiration = 0;
    auto h = ui.helpers(page);
    for (const char* name : {"h_unescaped", "h_i18n", "h_base", "h_version", "h_status", "h_isuser", "h_username",
                             "h_langselector", "h_purchasehistorytable", "h_accountprofile"})
      EXPECT_TRUE(h.contains(name)) << name;
    EXPECT_EQ(h.size(), 10u);
    auto call = [&](const char* name, std::vector<TemplateValue> args = {}) -> TemplateValue {
      auto r = h.at(name)(args);
      EXPECT_TRUE(r) << name;
      return r ? *r : TemplateValue{};
    };
    auto str = [](const TemplateValue& v) { return std::get<std::string>(v.v); };
    EXPECT_EQ(str(call("h_i18n", {std::string("T_DESC_EXPIRING"), std::int64_t{3}})),
              "Your full-speed credit expiring in 3 days, please purchase credit");
    EXPECT_EQ(str(call("h_i18n", {std::string("T_DESC_EXPIRING")})),
              "Your full-speed credit expiring in %d days, please purchase credit");
    EXPECT_EQ(str(call("h_i18n", {std::string("NO_SUCH_KEY"), std::int64_t{3}})), "");
    EXPECT_EQ(std::get<TrustedHtml>(call("h_unescaped", {std::string("<b>")}).v).html, "<b>");
    EXPECT_EQ(str(call("h_version")), kClientVersion);
    EXPECT_EQ(str(call("h_status")), "<span class=\"text-danger\">[Your credit has expired]</span>");
    EXPECT_EQ(str(call("h_username")), "unregistered");
    EXPECT_FALSE(std::get<bool>(call("h_isuser").v));
    client.user = RegUser{.Username = "alice"};
    EXPECT_EQ(str(call("h_username")), "alice");
    EXPECT_TRUE(std::get<bool>(call("h_isuser").v));
    EXPECT_FALSE(h.at("h_version")(std::vector<TemplateValue>{std::string("x")}));
    co_await events.Close();
  });
}

TEST(WebUIPages, FormReplyIsExactJsonAsPlainText) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    http::Router mux;
    mux.Handle("/r", [](http::ResponseWriter& w, http::Request&) -> awaitable<void> {
      retData reply{-1, "a <b> & c", ""};  // named: GCC 12 destroys a braced temporary in co_await twice
      co_await writeRetData(w, reply);
    });
    auto l = TcpListener::Listen(ex, "127.0.0.1:0");
    CO_ASSERT_TRUE(l);
    auto listener = *l;
    TaskGroup tasks(ex);
    tasks.Spawn([listener, mux]() -> awaitable<void> { co_await http::Serve(listener, mux.AsHandler()); });
    auto f = co_await Fetch(http::Transport::Make(), "POST", "http://" + listener->LocalAddr().address + "/r");
    CO_ASSERT_TRUE(f);
    EXPECT_EQ(f->body, R"({"Retcode":-1,"Errmsg":"a \u003cb\u003e \u0026 c","Redirect":""})");
    EXPECT_EQ(f->field("Content-Type"), "text/plain; charset=utf-8");
    listener->Close();
    co_await tasks.CancelAndWait();
  });
}

// The sign-in page over HTTP, rendered from the archive's files with the client's answers.
struct PageCase {
  std::string name;
  std::map<std::string, std::string, std::less<>> files;
  int status;
  std::string body;
  std::vector<std::string> logs;
};

void RenderEntryPage(const PageCase& c) {
  FakeClient client;
  client.files = c.files;
  client.expirationLeft = 259199;
  LogCapture log;
  mvtest::Run([&](Executor ex) -> awaitable<void> {
    FrontEvents events(ex);
    webUI ui(ex, client, events);
    CO_ASSERT_TRUE(ui.start("127.0.0.1:19180"));
    auto f = co_await Fetch(http::Transport::Make(), "GET", ui.base() + "account/entry");
    if (f) {
      EXPECT_EQ(f->status, c.status) << c.name;
      std::string body = f->body;
      if (auto at = body.find(ui.base()); at != std::string::npos) body.replace(at, ui.base().size(), "BASE/");
      EXPECT_EQ(body, c.body) << c.name;
      EXPECT_EQ(f->field("Content-Type"), c.status == 200 ? "text/html; charset=utf-8" : "text/plain; charset=utf-8");
    } else {
      ADD_FAILURE() << c.name << ": " << f.error().message;
    }
    co_await ui.Stop();
    co_await events.Close();
  });
  for (const auto& line : c.logs) EXPECT_TRUE(log.Contains(line)) << c.name << ": " << line;
  if (c.status == 200) {
    EXPECT_EQ(client.expirationAsked, 1) << c.name;
  }
}

TEST(WebUIPages, SignInPageIsRenderedFromTheArchive) {
  const std::string base =
      R"({{define "base"}}<base href="{{h_base}}">{{h_status | h_unescaped}}|{{h_username}}|)"
      R"({{if h_isuser}}in{{else}}out{{end}}|{{template "content" .}}{{end}}{{define "content"}}{{end}})";
  PageCase cases[] = {
      {"rendered",
       {{"web/base.html", base}, {"web/account_entry.html", R"({{define "content"}}<p>{{h_i18n "I_LANG_ZH_CN"}}</p>{{end}})"}},
       200,
       "<base href=\"BASE/\"><span class=\"text-warning\">[Your full-speed credit expiring in 2 days, please purchase "
       "credit]</span>|unregistered|out|<p>中文</p>",
       {}},
      {"missing file",
       {{"web/base.html", base}},
       500,
       "Internal Server Error\n",
       {"error to get page: file does not exist", "error to get template: file does not exist"}},
      {"execution error keeps what was written",
       {{"web/base.html", base}, {"web/account_entry.html", R"({{define "content"}}<p>{{h_unescaped 5}}</p>{{end}})"}},
       200,
       "<base href=\"BASE/\"><span class=\"text-warning\">[Your full-speed credit expiring in 2 days, please purchase "
       "credit]</span>|unregistered|out|<p>",
       {"error executing template: "}},
  };
  for (const auto& c : cases) RenderEntryPage(c);
}

// A credit query that does not answer holds no page: after `creditWait` the page shows the
// last credit learned, and the query is cancelled.
TEST(WebUIPages, APageDoesNotWaitForACreditQueryThatDoesNotAnswer) {
  FakeClient client;
  client.files = {{"web/base.html", R"({{define "base"}}{{h_status | h_unescaped}}{{end}})"},
                  {"web/account_entry.html", R"({{define "content"}}{{end}})"}};
  const std::string twoDays =
      "<span class=\"text-warning\">[Your full-speed credit expiring in 2 days, please purchase credit]</span>";
  const std::string unknown =
      "<span class=\"text-warning\">[Your full-speed credit expiring in 0 days, please purchase credit]</span>";
  mvtest::Run([&](Executor ex) -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    FrontEvents events(ex);
    WebUIOptions opt = DefaultWebUIOptions();
    opt.creditWait = std::chrono::milliseconds(100);
    webUI ui(ex, client, events, opt);
    CO_ASSERT_TRUE(ui.start("127.0.0.1:19180"));
    auto render = [&]() -> awaitable<std::string> {
      // The bound only keeps a broken build from hanging: the wait in force is 100 ms.
      asio::steady_timer bound(ex, std::chrono::seconds(20));
      auto f = co_await (Fetch(http::Transport::Make(), "GET", ui.base() + "account/entry") ||
                         bound.async_wait(asio::use_awaitable));
      if (f.index() != 0) co_return "no page";
      auto& got = std::get<0>(f);
      co_return got ? got->body : got.error().message;
    };
    client.expirationHangs = true;
    EXPECT_EQ(co_await render(), unknown);  // nothing learned yet
    client.expirationHangs = false;
    client.expirationLeft = 259199;
    EXPECT_EQ(co_await render(), twoDays);
    client.expirationHangs = true;
    EXPECT_EQ(co_await render(), twoDays);  // the last credit learned
    co_await ui.Stop();
    co_await events.Close();
  });
  EXPECT_EQ(client.expirationAsked, 3);
  EXPECT_EQ(client.expirationCancelled, 2);
}

}  // namespace
}  // namespace mv
