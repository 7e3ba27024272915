// Plans, card and Alipay payments, history and referral bonuses through a real front.
#include "service_fixture.hpp"
#include "support/run.hpp"

#include "base/json_record.hpp"
#include "model/payment_records.hpp"
#include "model/records.hpp"
#include "model/user_records.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"

#include <boost/beast/http/field.hpp>

namespace mvtest {
namespace {

using mv::awaitable;
using mv::Executor;
using mv::PurchaseInfo;
using mv::PurchaseRecord;

// Seconds in 30 days, 2,592,000. The tests send it as the length of the "1 month" plan and expect
// the same amount to be added to the user's credit.
constexpr std::int64_t kMonth = 30 * 86400;

// A reply that does not parse is a non-fatal failure: the test records the status and body, then
// goes on with a default T. A caller that needs real data has to check the status or the size
// before it uses the result.
template <class T>
T Decode(const Reply& r) {
  auto v = mv::DecodeJson<T>(r.body);
  EXPECT_TRUE(v) << r.status << " " << r.body << r.error;
  return v ? *v : T{};
}

PurchaseInfo Month(const std::string& user, const std::string& source = "") {
  PurchaseInfo p;
  p.SubscriptionPlan = "1 month";
  p.SubscriptionTime = kMonth;
  p.Price = 499;
  p.Currency = "usd";
  p.PurchaseID = source;
  p.Username = user;
  return p;
}

// The helpers are coroutines that keep references to the service and the cookie, so await each one
// where it is called, while both are still alive.
class PaymentsApiTest : public ServiceTest {
 protected:
  // Signs up `name` (with a referral code, if given) and returns the user.
  awaitable<mv::RegUser> NewUser(const mv::refsvc::Service& s, const char* name,
                                 std::string_view referee = {}) {
    mv::UserRegInfo info;
    info.Username = name;
    info.Password = "pw";
    info.Referee = std::string(referee);
    const std::string body = info.String();
    Reply r = co_await Api(s, "/user/reg", body);
    // Non-fatal, so a refused sign-up still reaches Decode, and the test goes on with an empty
    // user and cookie.
    EXPECT_EQ(r.status, 200) << r.body;
    co_return Decode<mv::RegUser>(r);
  }
  // The cookie travels in two headers and the body stays empty, unlike Credit, which posts the
  // cookie itself. Callers index the result, so they rely on records coming back in the order the
  // payments were made.
  awaitable<std::vector<PurchaseRecord>> History(const mv::refsvc::Service& s, const mv::Cookie& c) {
    const Headers headers{{"x-cookie-type", c.Type}, {"x-cookie-value", c.Value}};
    Reply r = co_await Call(s, "api.moravel.test", "/payment/history", "", "POST", &headers);
    EXPECT_EQ(r.status, 200) << r.body;
    co_return Decode<std::vector<PurchaseRecord>>(r);
  }
  // Tests compare two readings of this number of seconds and never check one by itself, so
  // whatever a new account starts with does not matter.
  awaitable<std::int64_t> Credit(const mv::refsvc::Service& s, const mv::Cookie& c) {
    const std::string body = c.String();
    Reply r = co_await Api(s, "/expiration", body);
    co_return Decode<std::int64_t>(r);
  }
};

TEST_F(PaymentsApiTest, PlansAndKey) {
  mvtest::Run([&](Executor ex) -> awaitable<void> {
    auto opt = Options();
    // The key is itself valid JSON, so the checks below show that it comes back byte for byte,
    // without added quotes, and as plain text even though it looks like JSON.
    opt.stripeKey = R"({"looks":"like JSON"})";
    auto s = Start(ex, opt);
    CO_ASSERT_TRUE(s);
    Reply plans = co_await Api(*s, "/payment/plan", "");
    CO_ASSERT_TRUE(plans.status == 200);
    auto list = Decode<std::vector<mv::Plan>>(plans);
    // With an empty list the loop below would check nothing and the test would pass.
    CO_ASSERT_TRUE(!list.empty());
    for (const auto& p : list) {
      EXPECT_TRUE(p.Price.contains("usd") && p.Price.contains("cny")) << p.Name;
      EXPECT_GT(p.Time, 0);
    }
    Reply key = co_await Api(*s, "/payment/stripe/key", "");
    EXPECT_EQ(key.status, 200);
    EXPECT_EQ(key.body, R"({"looks":"like JSON"})");
    EXPECT_EQ(key.header[boost::beast::http::field::content_type], "text/plain; charset=utf-8");
  });
}

TEST_F(PaymentsApiTest, CardPaymentAddsThePlansTimeOnce) {
  mvtest::Run([&](Executor ex) -> awaitable<void> {
    auto s = Start(ex);
    CO_ASSERT_TRUE(s);
    mv::RegUser frank = co_await NewUser(*s, "frank");
    // Read ahead of the refused requests, so that any time one of them granted would show up in
    // the difference at the end.
    const std::int64_t before = co_await Credit(*s, frank.CtrlCookie);

    // The refused requests name the same source as the good payment further down. That payment can
    // then succeed only if a refusal leaves the source unused.
    PurchaseInfo wrongPrice = Month("frank", "src_1");
    wrongPrice.Price = 1;
    PurchaseInfo wrongPlan = Month("frank", "src_1");
    wrongPlan.SubscriptionPlan = "forever";
    PurchaseInfo noSource = Month("frank");
    // The first four entries each differ from a valid purchase in one respect, so a 400 points to
    // that one check; the last is an unclosed JSON array. The name is printed when a case fails.
    struct Case {
      const char* name;
      std::string body;
    } refused[] = {
        {"price not the plan's", wrongPrice.String()},
        {"unknown plan", wrongPlan.String()},
        {"unknown user", Month("nobody", "src_1").String()},
        {"no payment source", noSource.String()},
        {"not JSON", "["},
    };
    for (const auto& c : refused) {
      Reply r = co_await Api(*s, "/payment/stripe/card", c.body);
      EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
    }

    const std::string pay = Month("frank", "src_1").String();
    Reply paid = co_await Api(*s, "/payment/stripe/card", pay);
    EXPECT_EQ(paid.status, 200) << paid.body;
    // The body is identical to the one just accepted, as when a client retries after losing the
    // reply.
    Reply again = co_await Api(*s, "/payment/stripe/card", pay);
    EXPECT_EQ(again.status, 400) << "a used source pays once";

    const std::int64_t after = co_await Credit(*s, frank.CtrlCookie);
    // One payment adds 2,592,000 seconds; counting the repeat as well would give 5,184,000. The
    // tolerance of 5 covers time that passes between the two readings.
    EXPECT_NEAR(after - before, kMonth, 5);
    auto history = co_await History(*s, frank.CtrlCookie);
    // A single record also proves that neither the five refused requests nor the repeated one left
    // an entry. Its ID is the payment source.
    CO_ASSERT_TRUE(history.size() == 1);
    EXPECT_EQ(history[0].ID, "src_1");
    EXPECT_EQ(history[0].Username, "frank");
    EXPECT_EQ(history[0].Plan, "1 month");
    EXPECT_EQ(history[0].Time, kMonth);
    EXPECT_EQ(history[0].Price, 499);
    EXPECT_EQ(history[0].Currency, "usd");
    EXPECT_EQ(history[0].Status, "I_STATUS_SUCCEEDED");
    EXPECT_EQ(history[0].Note, "");
    EXPECT_GT(history[0].When, 0);

    // A device has no purchases; a bad cookie gets the cookie status.
    const std::string device = mv::DevInfo{}.String();
    Reply devReply = co_await Api(*s, "/device/auth", device);
    auto dev = Decode<mv::RegDevice>(devReply);
    auto none = co_await History(*s, dev.CtrlCookie);
    EXPECT_TRUE(none.empty());
    // A cookie value that was never issued must give 460, not the 400 used for bad purchases, so
    // that a client can tell the two apart.
    const Headers bad{{"x-cookie-type", "user_c"}, {"x-cookie-value", "nope"}};
    Reply refusedHistory = co_await Call(*s, "api.moravel.test", "/payment/history", "", "POST", &bad);
    EXPECT_EQ(refusedHistory.status, 460);
  });
}

TEST_F(PaymentsApiTest, ReferralBonusOnTheFirstPurchaseOnly) {
  mvtest::Run([&](Executor ex) -> awaitable<void> {
    auto opt = Options();
    // 120 hours, which the history and credit checks below expect as 5 * 86400 = 432,000 seconds.
    opt.referralBonus = std::chrono::hours(24 * 5);
    auto s = Start(ex, opt);
    CO_ASSERT_TRUE(s);
    mv::RegUser gina = co_await NewUser(*s, "gina");
    mv::RegUser hank = co_await NewUser(*s, "hank", gina.RefCode);
    // Taken after hank signs up, so the difference measures only what his purchases bring gina.
    const std::int64_t ginaBefore = co_await Credit(*s, gina.CtrlCookie);

    // The sources differ because a used one is refused, and both payments have to succeed for the
    // second to show that it earns no bonus.
    for (const char* source : {"src_a", "src_b"}) {
      const std::string pay = Month("hank", source).String();
      Reply r = co_await Api(*s, "/payment/stripe/card", pay);
      EXPECT_EQ(r.status, 200) << r.body;
    }
    auto hanks = co_await History(*s, hank.CtrlCookie);
    // Two purchases and one bonus. The bonus sits between them, which ties it to the first
    // purchase; a bonus on each would make four records.
    CO_ASSERT_TRUE(hanks.size() == 3);
    EXPECT_EQ(hanks[0].ID, "src_a");
    EXPECT_EQ(hanks[1].Note, "I_NOTE_REFEREE_BONUS");
    EXPECT_EQ(hanks[1].Time, 5 * 86400);
    EXPECT_EQ(hanks[2].ID, "src_b");
    auto ginas = co_await History(*s, gina.CtrlCookie);
    // One record for two purchases by hank: the referrer, too, is rewarded only once.
    CO_ASSERT_TRUE(ginas.size() == 1);
    EXPECT_EQ(ginas[0].Note, "I_NOTE_REFERRAL_BONUS");
    EXPECT_EQ(ginas[0].Status, "I_STATUS_SUCCEEDED");
    const std::int64_t ginaAfter = co_await Credit(*s, gina.CtrlCookie);
    EXPECT_NEAR(ginaAfter - ginaBefore, 5 * 86400, 5);
  });
}

TEST_F(PaymentsApiTest, AlipayWaitsForAuthorisationOnThePaymentPage) {
  mvtest::Run([&](Executor ex) -> awaitable<void> {
    auto s = Start(ex);
    CO_ASSERT_TRUE(s);
    mv::RegUser ivy = co_await NewUser(*s, "ivy");
    const std::int64_t before = co_await Credit(*s, ivy.CtrlCookie);

    PurchaseInfo badReturn = Month("ivy");
    // The confirm step redirects the browser to this address, so a script URL has to be refused
    // when the payment is started.
    badReturn.ReturnUrl = "javascript:alert(1)";
    const std::string bad = badReturn.String();
    Reply refused = co_await Api(*s, "/payment/stripe/alipay", bad);
    EXPECT_EQ(refused.status, 400);

    PurchaseInfo p = Month("ivy");
    const std::string back = "http://127.0.0.1:9/abc/payment/history";
    p.ReturnUrl = back;
    const std::string start = p.String();
    std::vector<std::string> ids;
    // Starts two payments from the same body. With no source to use up, both are accepted and each
    // gets its own id, one to confirm and one to cancel.
    for (int i = 0; i < 2; ++i) {
      Reply r = co_await Api(*s, "/payment/stripe/alipay", start);
      CO_ASSERT_TRUE(r.status == 200);
      auto flow = Decode<mv::AlipayRedirect>(r);
      EXPECT_EQ(flow.ReturnUrl, back);
      EXPECT_EQ(flow.Status, "pending");
      auto url = mv::http::Url::Parse(flow.Url);
      CO_ASSERT_TRUE(url);
      EXPECT_EQ(url->scheme, "https");
      EXPECT_EQ(url->Hostname(), "localhost");
      EXPECT_EQ(url->path, "/pay/alipay");
      // Drops the leading "id=" from the query and keeps the rest as it stands in the URL, ready
      // to go back into the page's path. A query shorter than three characters would make substr
      // throw.
      ids.push_back(url->rawQuery.substr(3));
    }
    auto pending = co_await History(*s, ivy.CtrlCookie);
    CO_ASSERT_TRUE(pending.size() == 2);
    EXPECT_EQ(pending[0].Status, "I_STATUS_PENDING");

    const std::string pagePath = "/pay/alipay?id=" + ids[0];
    Reply page = co_await Call(*s, "localhost", pagePath, "", "GET");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("1 month"), std::string::npos);
    EXPECT_NE(page.body.find("4.99 usd"), std::string::npos);

    const std::string confirm = "id=" + mv::http::QueryEscape(ids[0]);
    const std::string cancel = "id=" + mv::http::QueryEscape(ids[1]);
    const Headers form{{"Content-Type", "application/x-www-form-urlencoded"}};
    Reply ok = co_await Call(*s, "localhost", "/pay/alipay/confirm", confirm, "POST", &form);
    // 303 makes the browser follow with a GET, so the form is not posted again to the return
    // address.
    EXPECT_EQ(ok.status, 303);
    EXPECT_EQ(ok.header[boost::beast::http::field::location], back);
    Reply twice = co_await Call(*s, "localhost", "/pay/alipay/confirm", confirm, "POST", &form);
    EXPECT_EQ(twice.status, 404) << "a payment completes once";
    Reply no = co_await Call(*s, "localhost", "/pay/alipay/cancel", cancel, "POST", &form);
    EXPECT_EQ(no.status, 303);

    auto done = co_await History(*s, ivy.CtrlCookie);
    CO_ASSERT_TRUE(done.size() == 2);
    EXPECT_EQ(done[0].Status, "I_STATUS_SUCCEEDED");
    EXPECT_EQ(done[1].Status, "I_STATUS_CANCELED");
    const std::int64_t after = co_await Credit(*s, ivy.CtrlCookie);
    // Two payments were started but just one month is added, so neither the cancelled one nor the
    // second confirm counts.
    EXPECT_NEAR(after - before, kMonth, 5);
  });
}

// With --pay-listen the authorisation page is plain HTTP on that listener, which a desktop
// browser reaches without trusting the fronts' CA.
TEST_F(PaymentsApiTest, AlipayPageOnThePayListener) {
  mvtest::Run([&](Executor ex) -> awaitable<void> {
    auto opt = Options();
    // Port 0 lets the system pick a free port, so the test has to learn the real address from the
    // ready line.
    opt.payListen = "127.0.0.1:0";
    auto s = Start(ex, std::move(opt));
    CO_ASSERT_TRUE(s);
    const std::string ready = s->ReadyLine();
    const auto at = ready.find(" pay=");
    CO_ASSERT_TRUE(at != std::string::npos);
    const std::string payAddr = ready.substr(at + 5, ready.find(' ', at + 5) - at - 5);
    co_await NewUser(*s, "jo");
    PurchaseInfo p = Month("jo");
    p.ReturnUrl = "http://127.0.0.1:9/abc/payment/history";
    const std::string start = p.String();
    Reply r = co_await Api(*s, "/payment/stripe/alipay", start);
    CO_ASSERT_TRUE(r.status == 200);
    const auto flow = Decode<mv::AlipayRedirect>(r);
    // Without this option the link is https on localhost; here it must be plain http on the
    // address just read.
    EXPECT_TRUE(flow.Url.starts_with("http://" + payAddr + "/pay/alipay?id=alipay_")) << flow.Url;

    auto req = mv::http::Request::New("GET", flow.Url, nullptr);
    CO_ASSERT_TRUE(req);
    // Fetches the link as it was given, with a client of its own instead of the fixture's Call, so
    // the page must really answer at that address.
    mv::http::Client client(mv::http::Transport::Make());
    auto page = co_await client.Do(*req);
    CO_ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    auto body = co_await page->body->ReadAll();
    CO_ASSERT_TRUE(body);
    EXPECT_NE(body->find("id=\"confirm\""), std::string::npos) << *body;
  });
}

}  // namespace
}  // namespace mvtest
