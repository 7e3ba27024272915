// The payment pages and endpoints over real HTTP against a scripted client: the plan list in
// the page's currency, the history table, what reaches the control server when paying, and
// the publishable key inside the purchase page's script.
#include "base/log.hpp"
#include "model/error_status.hpp"
#include "support/run.hpp"
#include "test_paths.hpp"
#include "webui/fake_client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

namespace mv {
namespace {

using mvtest::FakeClient;
using mvtest::Fetch;

constexpr std::int64_t kDay = 86400;

FakeClient PaymentClient() {
  FakeClient c;
  c.translations["I_CURRENCY_USD"] = "US Dollar (USD)";
  c.translations["I_CURRENCY_CNY"] = "CN Yuan (CNY)";
  c.translations["I_LABEL_PURCHASE_OPTION_FORMAT"] = "<strong>%s</strong> %s | <strong>%s</strong> days";
  c.translations["I_CREDIT_FORMAT"] = "%d days";
  c.translations["I_DATE_FORMAT"] = "%Y-%m-%d %H:%M:%S";
  c.translations["I_STATUS_SUCCEEDED"] = "succeeded";
  c.translations["I_NOTE_REFERRAL_BONUS"] = "Referral bonus";
  for (const char* h : {"WHEN", "AMOUNT", "TIME", "STATUS", "NOTE"})
    c.translations[std::string("I_TABLE_PURCHASE_HISTORY_H_") + h] = h;
  return c;
}

const RegUser kUser{.Username = "bob", .RefCode = "R1", .CtrlCookie = {.Type = "user_c", .Value = "c1"}};

// One request to the UI's `path`; "BASE/" in the Location header stands for "/<prefix>/",
// and "BASE/" in a reply body for the UI's base URL.
struct Exchange {
  int status = 0;
  std::string body;
  std::string location;
  std::string contentType;
};

Exchange Send(FakeClient& client, const std::string& method, const std::string& path, const std::string& body = "") {
  Exchange out;
  mvtest::Run([&](Executor ex) -> awaitable<void> {
    FrontEvents events(ex);
    webUI ui(ex, client, events);
    auto started = ui.start("127.0.0.1:19180");
    EXPECT_TRUE(started);
    if (started) {
      // A POST goes as the pages' script sends it.
      std::vector<std::pair<std::string, std::string>> fields;
      if (method == "POST") fields.emplace_back("Content-Type", "application/json; charset=utf-8");
      auto f = co_await Fetch(http::Transport::Make(), method, ui.base() + path, fields, body);
      if (f) {
        out.status = f->status;
        out.body = f->body;
        out.contentType = f->field("Content-Type");
        out.location = f->field("Location");
        const std::string p = "/" + ui.prefix() + "/";
        if (out.location.starts_with(p)) out.location.replace(0, p.size(), "BASE/");
        for (auto at = out.body.find(ui.base()); at != std::string::npos; at = out.body.find(ui.base()))
          out.body.replace(at, ui.base().size(), "BASE/");
        for (auto at = out.body.find(p); at != std::string::npos; at = out.body.find(p))
          out.body.replace(at, p.size(), "BASE/");
      } else {
        ADD_FAILURE() << path << ": " << f.error().message;
      }
    }
    co_await ui.Stop();
    co_await events.Close();
  });
  return out;
}

// Sets TZ for the life of the object; restores what was there.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(WebUIPayment, CurrencyFollowsTheLocale) {
  const std::map<std::string, std::int32_t> both = {{"cny", 3000}, {"usd", 499}};
  const std::map<std::string, std::int32_t> usdOnly = {{"usd", 499}};
  const std::map<std::string, std::int32_t> eurOnly = {{"eur", 450}};
  struct Case {
    const std::map<std::string, std::int32_t>& prices;
    std::string locale;
    std::string want;
  } cases[] = {
      {both, "zh_CN", "cny"},   {both, "en_US", "usd"},  {both, "zh", "usd"},  {both, "zh_TW", "usd"},
      {usdOnly, "zh_CN", "usd"}, {eurOnly, "en_US", "eur"}, {{}, "en_US", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(currencyByLocale(c.prices, c.locale), c.want) << c.locale;

  FakeClient client = PaymentClient();
  EXPECT_EQ(i18nCurrency(client, "usd"), "US Dollar (USD)");
  EXPECT_EQ(i18nCurrency(client, "Cny"), "CN Yuan (CNY)");
  EXPECT_EQ(i18nCurrency(client, "eur"), "");
}

TEST(WebUIPayment, PlanList) {
  const std::vector<Plan> plans = {
      {"30 days", 30 * kDay, {{"usd", 990}, {"cny", 6800}}},
      {"empty", 7 * kDay, {}},
      {"almost a day", kDay - 1, {{"usd", 5}}},
  };
  struct Case {
    std::string name;
    std::string locale;
    Result<std::vector<Plan>> plans;
    int status;
    std::string body;
    std::string log;
  } cases[] = {
      {"English: usd, whole days, 9.90, the empty plan left out", "en_US", plans, 200,
       R"j([{"name":"30 days","price":990,"time":2592000,"currency":"usd","currencylabel":"US Dollar (USD)",)j"
       R"j("label":"\u003cstrong\u003e9.90\u003c/strong\u003e US Dollar (USD) | \u003cstrong\u003e30\u003c/strong\u003e days"},)j"
       R"j({"name":"almost a day","price":5,"time":86399,"currency":"usd","currencylabel":"US Dollar (USD)",)j"
       R"j("label":"\u003cstrong\u003e0.05\u003c/strong\u003e US Dollar (USD) | \u003cstrong\u003e0\u003c/strong\u003e days"}])j",
       ""},
      {"Chinese: cny where the plan has it", "zh_CN", plans, 200,
       R"j([{"name":"30 days","price":6800,"time":2592000,"currency":"cny","currencylabel":"CN Yuan (CNY)",)j"
       R"j("label":"\u003cstrong\u003e68.00\u003c/strong\u003e CN Yuan (CNY) | \u003cstrong\u003e30\u003c/strong\u003e days"},)j"
       R"j({"name":"almost a day","price":5,"time":86399,"currency":"usd","currencylabel":"US Dollar (USD)",)j"
       R"j("label":"\u003cstrong\u003e0.05\u003c/strong\u003e US Dollar (USD) | \u003cstrong\u003e0\u003c/strong\u003e days"}])j",
       ""},
      {"no plan with a price", "en_US", std::vector<Plan>{{"empty", kDay, {}}}, 200, "null", ""},
      {"no plan at all", "en_US", std::vector<Plan>{}, 200, "null", ""},
      {"control server failure", "en_US", Fail(Error::Other("all transport failed")), 500,
       "Internal Server Error\n", "error to get payment plan: all transport failed"},
  };
  for (const auto& c : cases) {
    FakeClient client = PaymentClient();
    client.locale = c.locale;
    client.plans = c.plans;
    LogCapture log;
    // No sign-in needed.
    const Exchange x = Send(client, "GET", "payment/plan");
    EXPECT_EQ(x.status, c.status) << c.name;
    EXPECT_EQ(x.body, c.body) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(x.contentType, "text/plain; charset=utf-8") << c.name;
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(log.Contains(c.log)) << c.name;
    }
  }
}

TEST(WebUIPayment, HistoryRows) {
  ScopedTimeZone tz("XST-8");  // eight hours east of UTC, no daylight time
  FakeClient client = PaymentClient();
  client.translations["I_NOTE_REFEREE_BONUS"] = "Bonus <b> & more";
  struct Case {
    std::string name;
    PurchaseRecord record;
    std::string want;
  } cases[] = {
      {"a card purchase in the local time zone",
       {1700000000, "src_1", "bob", "30 days", 30 * 86400, 990, "usd", "I_STATUS_SUCCEEDED", ""},
       "<tr><td>2023-11-15 06:13:20</td><td>9.90 US Dollar (USD)</td><td>30 days</td><td>succeeded</td><td></td></tr>"},
      {"a bonus, its translation shown as text",
       {0, "b", "bob", "30 days", 86399, 0, "cny", "I_STATUS_SUCCEEDED", "I_NOTE_REFEREE_BONUS"},
       "<tr><td>1970-01-01 08:00:00</td><td>0.00 CN Yuan (CNY)</td><td>0 days</td><td>succeeded</td>"
       "<td>Bonus &lt;b&gt; &amp; more</td></tr>"},
      {"keys the locale lacks and hostile texts give empty cells",
       {1700000000, "x", "bob", "p", 86400, 1, "<i>", "I_STATUS_REFUNDED", "<img src=x onerror=alert(1)>"},
       "<tr><td>2023-11-15 06:13:20</td><td>0.01 </td><td>1 days</td><td></td><td></td></tr>"},
  };
  for (const auto& c : cases) EXPECT_EQ(helper_purchaseRecordRow(client, c.record), c.want) << c.name;

  client.translations["I_DATE_FORMAT"] = "%Y年%m月%d日 - %H时%M分%S秒";
  EXPECT_EQ(formatLocalTime(1700000000, client.T("I_DATE_FORMAT")), "2023年11月15日 - 06时13分20秒");
  EXPECT_EQ(helper_purchaseHistoryTable(client, {}), "");
  EXPECT_EQ(helper_purchaseHistoryTable(client, {cases[0].record, cases[1].record}),
            "<thead><tr><th>WHEN</th><th>AMOUNT</th><th>TIME</th><th>STATUS</th><th>NOTE</th></tr></thead><tbody>" +
                helper_purchaseRecordRow(client, cases[0].record) + helper_purchaseRecordRow(client, cases[1].record) +
                "</tbody>");
}

// The history page over HTTP: the table is asked with the stored user's credential and is
// empty whenever the history cannot be had.
TEST(WebUIPayment, HistoryPage) {
  ScopedTimeZone tz("UTC0");
  const PurchaseRecord record{1700000000, "src_1", "bob", "30 days", 30 * 86400, 990, "usd", "I_STATUS_SUCCEEDED", ""};
  const std::string table =
      "<table><thead><tr><th>WHEN</th><th>AMOUNT</th><th>TIME</th><th>STATUS</th><th>NOTE</th></tr></thead><tbody>"
      "<tr><td>2023-11-14 22:13:20</td><td>9.90 US Dollar (USD)</td><td>30 days</td><td>succeeded</td><td></td></tr>"
      "</tbody></table>";
  struct Case {
    std::string name;
    std::function<void(FakeClient&)> setup;
    int status;
    std::string want;  // the body, or the Location of a redirect
    std::vector<Cookie> asked;
  } cases[] = {
      {"signed in", [&](FakeClient& c) { c.history = std::vector<PurchaseRecord>{record}; }, 200, table,
       {kUser.CtrlCookie}},
      {"control failure", [](FakeClient& c) { c.history = Fail(ErrorStatus{kStatusExpiredCookie}); }, 200,
       "<table></table>", {kUser.CtrlCookie}},
      {"user record unreadable", [](FakeClient& c) { c.userUnreadable = true; }, 200, "<table></table>", {}},
      {"signed out", [](FakeClient& c) { c.user.reset(); }, 303, "BASE/account/entry", {}},
  };
  for (const auto& c : cases) {
    FakeClient client = PaymentClient();
    client.user = kUser;
    client.files = {
        {"web/base.html", R"({{define "base"}}{{template "content" .}}{{end}})"},
        {"web/sidebar.html", ""},
        {"web/payment_history.html", R"({{define "content"}}<table>{{h_purchasehistorytable | h_unescaped}}</table>{{end}})"},
    };
    c.setup(client);
    const Exchange x = Send(client, "GET", "payment/history");
    EXPECT_EQ(x.status, c.status) << c.name;
    EXPECT_EQ(x.status == 303 ? x.location : x.body, c.want) << c.name;
    EXPECT_EQ(client.historyAsked, c.asked) << c.name;
  }
}

// A POST to one of the payment endpoints and what it sent on and started.
struct PayCase {
  std::string name;
  std::string path;
  std::string body;
  std::function<void(FakeClient&)> setup;  // may be empty
  int status;
  std::string reply;
  std::vector<std::pair<std::string, PurchaseInfo>> sent;
  int reconnects;
};

const std::string kCardBody =
    R"({"Price":990,"Currency":"usd","SubscriptionPlan":"30 days","SubscriptionTime":2592000,)"
    R"("PurchaseSecret":"src_1_secret","PurchaseID":"src_1","Username":"mallory","ReturnUrl":"x"})";
const std::string kAlipayBody =
    R"({"price":990,"currency":"usd","subscriptionplan":"30 days","subscriptiontime":2592000,"returnurl":"javascript:x"})";
const PurchaseInfo kCardSent{"30 days", 2592000, 990, "usd", "src_1", "src_1_secret", "x", "bob"};
const PurchaseInfo kAlipaySent{"30 days", 2592000, 990, "usd", "", "", "BASE/payment/history", "bob"};

TEST(WebUIPayment, Paying) {
  const std::string bad = std::string(kBadBodyText) + "\n";
  const std::string toProfile = R"({"Retcode":0,"Errmsg":"","Redirect":"BASE/account/profile"})";
  const PayCase cases[] = {
      {"card: paid, the stored user named, then a restart", "payment/stripe/card", kCardBody, nullptr, 200,
       R"({"Retcode":0,"Errmsg":"","Redirect":"BASE/payment/history"})", {{"card", kCardSent}}, 1},
      {"card: refused", "payment/stripe/card", kCardBody,
       [](FakeClient& c) { c.cardAnswer = Fail(Error::Status(400, "status: 400")); }, 200,
       R"({"Retcode":-1,"Errmsg":"payment fail: status: 400","Redirect":""})", {{"card", kCardSent}}, 0},
      {"card: no stored user", "payment/stripe/card", kCardBody, [](FakeClient& c) { c.user.reset(); }, 200,
       toProfile, {}, 0},
      {"card: stored user unreadable", "payment/stripe/card", kCardBody,
       [](FakeClient& c) { c.userUnreadable = true; }, 200, toProfile, {}, 0},
      {"card: not JSON", "payment/stripe/card", "plan=1", nullptr, 400, bad, {}, 0},
      {"card: a price of the wrong type", "payment/stripe/card", R"({"Price":"9.90"})", nullptr, 400, bad, {}, 0},
      {"alipay: the provider's page, the history as the way back, no restart", "payment/stripe/alipay",
       kAlipayBody, nullptr, 200, R"({"Retcode":0,"Errmsg":"","Redirect":"https://pay.example/alipay?id=1"})",
       {{"alipay", kAlipaySent}}, 0},
      {"alipay: control failure", "payment/stripe/alipay", kAlipayBody,
       [](FakeClient& c) { c.alipayAnswer = Fail(Error::Other("all transport failed")); }, 200,
       R"({"Retcode":-1,"Errmsg":"payment fail: all transport failed","Redirect":""})", {{"alipay", kAlipaySent}},
       0},
      {"alipay: a script address is never handed to the page", "payment/stripe/alipay", kAlipayBody,
       [](FakeClient& c) { c.alipayAnswer = AlipayRedirect{.Url = "javascript:alert(document.cookie)"}; }, 200,
       R"({"Retcode":-1,"Errmsg":"payment fail: the authorisation page is not a web address: )"
       R"(\"javascript:alert(document.cookie)\"","Redirect":""})",
       {{"alipay", kAlipaySent}}, 0},
      {"alipay: no stored user", "payment/stripe/alipay", kAlipayBody, [](FakeClient& c) { c.user.reset(); }, 200,
       toProfile, {}, 0},
      {"alipay: empty body", "payment/stripe/alipay", "", nullptr, 400, bad, {}, 0},
  };
  for (const auto& c : cases) {
    FakeClient client = PaymentClient();
    client.user = kUser;
    if (c.setup) c.setup(client);
    const Exchange x = Send(client, "POST", c.path, c.body);
    EXPECT_EQ(x.status, c.status) << c.name;
    EXPECT_EQ(x.body, c.reply) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(x.contentType, "text/plain; charset=utf-8") << c.name;
    }
    // The return address holds the UI's base, which changes with every start.
    for (auto& [kind, info] : client.payments)
      if (info.ReturnUrl.ends_with("/payment/history") && info.ReturnUrl.starts_with("http://127.0.0.1:"))
        info.ReturnUrl = "BASE/payment/history";
    EXPECT_EQ(client.payments, c.sent) << c.name;
    EXPECT_EQ(client.reconnects, c.reconnects) << c.name;
    EXPECT_TRUE(client.historyAsked.empty()) << c.name;
  }
}

std::string ReadSource(const std::string& relative) {
  std::ifstream in(std::string(MV_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The product's purchase page with the key the control server returned: a key that tries to
// end the string or the script stays one string literal.
TEST(WebUIPayment, PurchasePageWritesTheKeyAsAStringLiteral) {
  struct Case {
    std::string key;
    std::string literal;  // as it must appear in the script
  } cases[] = {
      {"pk_test_1", R"("pk_test_1")"},
      {R"(pk"); alert(1); (")", R"("pk\u0022); alert(1); (\u0022")"},
      {"pk</script><script>alert(1)</script>", R"("pk\u003c\/script\u003e\u003cscript\u003ealert(1)\u003c\/script\u003e")"},
      {"pk\n", R"("pk\u000a")"},
  };
  for (const auto& c : cases) {
    FakeClient client = PaymentClient();
    client.user = kUser;
    client.stripeKey = c.key;
    client.files = {
        {"web/base.html", R"({{define "base"}}{{template "content" .}}{{template "extra_js" .}}{{end}})"
                          R"({{define "extra_js"}}{{end}})"},
        {"web/sidebar.html", ""},
        {"web/payment_purchase.html", ReadSource("resources/web/payment_purchase.html")},
    };
    const Exchange x = Send(client, "GET", "payment/purchase");
    EXPECT_EQ(x.status, 200) << c.key;
    EXPECT_NE(x.body.find("Stripe(" + c.literal + ")"), std::string::npos) << c.key << "\n" << x.body;
    // Only the page's own script elements: none that the key opened.
    std::size_t scripts = 0;
    for (auto at = x.body.find("<script"); at != std::string::npos; at = x.body.find("<script", at + 1)) ++scripts;
    EXPECT_EQ(scripts, 2u) << c.key;
  }
}

TEST(WebUIPayment, PurchasePage) {
  struct Case {
    std::string name;
    std::function<void(FakeClient&)> setup;
    int status;
    std::string want;  // the body, or the Location of a redirect
    std::string log;
  } cases[] = {
      {"signed in", nullptr, 200, "key=pk_test_1", ""},
      {"no key", [](FakeClient& c) { c.stripeKey = Fail(Error::Other("all transport failed")); }, 500,
       "Internal Server Error\n", "error to get stripe key: all transport failed"},
      {"signed out", [](FakeClient& c) { c.user.reset(); }, 303, "BASE/account/entry", ""},
  };
  for (const auto& c : cases) {
    FakeClient client = PaymentClient();
    client.user = kUser;
    client.files = {
        {"web/base.html", R"({{define "base"}}{{template "content" .}}{{end}})"},
        {"web/sidebar.html", ""},
        {"web/payment_purchase.html", R"({{define "content"}}key={{.StripeKey}}{{end}})"},
    };
    if (c.setup) c.setup(client);
    LogCapture log;
    const Exchange x = Send(client, "GET", "payment/purchase");
    EXPECT_EQ(x.status, c.status) << c.name;
    EXPECT_EQ(x.status == 303 ? x.location : x.body, c.want) << c.name;
    if (!c.log.empty()) {
      EXPECT_TRUE(log.Contains(c.log)) << c.name;
    }
  }
}

}  // namespace
}  // namespace mv
