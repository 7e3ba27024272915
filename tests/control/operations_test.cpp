/*
 * Checks the control operations from both ends: the request they put on the wire, and what they
 * make of an answer. WireForms runs a table of calls, each against its own fake, and compares the
 * recorded method, URL, headers and body as well as the first log line. The other tests go through
 * Against, which gives one operation a single scripted answer and returns its result. Both start
 * from Base(), whose path must be replaced and whose query must survive.
 */
#include "base/log.hpp"
#include "control/fake_round_tripper.hpp"
#include "control/operations.hpp"
#include "model/error_status.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace mv {
namespace {

using mvtest::Answer;
using mvtest::FakeRoundTripper;
using Headers = std::map<std::string, std::string>;

const Cookie kCookie{"user_c", "c1"};
const PurchaseInfo kPurchase{"month", 2592000, 999, "usd", "src_1", "sec", "http://127.0.0.1/r", "ann"};

// The fields not set here matter too: the expected update request shows them as "version":0 and
// "tags":null.
autoupdate::Params Params() {
  autoupdate::Params p;
  p.AppVersion = "0.9.6";
  p.OS = "linux";
  p.Arch = "amd64";
  p.Checksum = "00ff";
  return p;
}

http::Url Base() {
  auto u = http::Url::Parse("https://api.moravel.test/api/v2?client=desk");
  // EXPECT rather than ASSERT, because gtest's ASSERT macros work only in functions that return
  // void.
  EXPECT_TRUE(u);
  return *u;
}

using Call = std::function<awaitable<void>(http::Url, RoundTripperList)>;

TEST(CtrlOperations, WireForms) {
  const Headers json = {{"Content-Type", "application/json"}};
  struct Case {
    // The first line the operation logs, which also labels failures. It need not match the
    // function's name: StripeKey logs "ctrl::Key".
    const char* log;
    Call call;
    std::string path;
    Headers header;
    std::string body;  // a prefix for the bodies that carry this machine's DevInfo
    bool bodyIsPrefix = false;
  };
  // The lambdas drop the operations' results, since only the request is under test. The forms
  // differ in small ways that are easy to break: PaymentHistory carries the cookie in two headers
  // and sends no body, while Expiration and ProxyList send it as JSON. StripeKey declares JSON but
  // has an empty body, and PaymentPlan sends neither headers nor body.
  const std::vector<Case> cases = {
      {"ctrl::DeviceAuth",
       [](http::Url b, RoundTripperList r) -> awaitable<void> { co_await ctrl::DeviceAuth(b, r); },
       "/device/auth", json, R"({"Cpu":[{"cpu":0,"vendorId":)", true},
      {"ctrl::Expiration",
       [](http::Url b, RoundTripperList r) -> awaitable<void> {
         co_await ctrl::Expiration(b, r, kCookie);
       },
       "/expiration", json, R"({"Type":"user_c","Value":"c1"})"},
      {"ctrl::PaymentHistory",
       [](http::Url b, RoundTripperList r) -> awaitable<void> {
         co_await ctrl::PaymentHistory(b, r, kCookie);
       },
       "/payment/history", {{"x-cookie-type", "user_c"}, {"x-cookie-value", "c1"}}, ""},
      {"ctrl::PaymentPlan",
       [](http::Url b, RoundTripperList r) -> awaitable<void> { co_await ctrl::PaymentPlan(b, r); },
       "/payment/plan", {}, ""},
      {"ctrl::Key",
       [](http::Url b, RoundTripperList r) -> awaitable<void> { co_await ctrl::StripeKey(b, r); },
       "/payment/stripe/key", json, ""},
      {"ctrl::StripeCard",
       [](http::Url b, RoundTripperList r) -> awaitable<void> {
         co_await ctrl::StripeCard(b, r, kPurchase);
       },
       "/payment/stripe/card", json, kPurchase.String()},
      {"ctrl::StripeAlipay",
       [](http::Url b, RoundTripperList r) -> awaitable<void> {
         co_await ctrl::StripeAlipay(b, r, kPurchase);
       },
       "/payment/stripe/alipay", json, kPurchase.String()},
      {"ctrl::ProxyList",
       [](http::Url b, RoundTripperList r) -> awaitable<void> {
         co_await ctrl::ProxyList(b, r, kCookie);
       },
       "/proxy/list", json, R"({"Type":"user_c","Value":"c1"})"},
      {"ctrl::CheckUpdate",
       [](http::Url b, RoundTripperList r) -> awaitable<void> {
         // A named local lives in the coroutine frame until the operation has finished.
         const auto params = Params();
         co_await ctrl::CheckUpdate(b, r, params);
       },
       "/update", json,
       R"({"version":0,"app_version":"0.9.6","os":"linux","arch":"amd64","checksum":"00ff","tags":null})"},
      {"ctrl::UserAuth",
       [](http::Url b, RoundTripperList r) -> awaitable<void> {
         std::string user = "ann", password = "p<w>";
         co_await ctrl::UserAuth(b, r, user, password);
       },
       "/user/auth", json, R"({"Username":"ann","Password":"p\u003cw\u003e"})"},
      {"ctrl::UserReg",
       [](http::Url b, RoundTripperList r) -> awaitable<void> {
         std::string user = "ann", password = "pw", referee = "REF42";
         co_await ctrl::UserReg(b, r, user, password, referee);
       },
       "/user/reg", json,
       R"({"Username":"ann","Password":"pw","Referee":"REF42","Device":{"Cpu":[{"cpu":0,)", true},
      {"ctrl::PasswordReset",
       [](http::Url b, RoundTripperList r) -> awaitable<void> {
         const UserResetPwdInfo info{"ann", "old", "new"};
         co_await ctrl::PasswordReset(b, r, info);
       },
       "/user/pwd/reset", json, R"({"Username":"ann","Oldpwd":"old","Newpwd":"new"})"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    // One answer serves all the operations. Whether "null" decodes for a given one does not matter
    // here, because its result is dropped.
    auto fake = FakeRoundTripper::Make({Answer{200, "null"}});
    mvtest::Run([&](Executor) -> awaitable<void> {
      auto base = Base();
      RoundTripperList rts{fake};
      co_await c.call(base, rts);
    });
    // Stops before sent[0] is read, and also shows that the operation made exactly one request.
    ASSERT_EQ(fake->sent.size(), 1u) << c.log;
    const auto& s = fake->sent[0];
    EXPECT_EQ(s.method, "POST") << c.log;
    EXPECT_EQ(s.url, "https://api.moravel.test" + c.path + "?client=desk") << c.log;
    EXPECT_EQ(s.header, c.header) << c.log;
    if (c.bodyIsPrefix) {
      // If the body is shorter than the prefix, substr returns what there is and the comparison
      // fails without throwing.
      EXPECT_EQ(s.body.substr(0, c.body.size()), c.body) << c.log;
    } else {
      EXPECT_EQ(s.body, c.body) << c.log;
    }
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines()[0], c.log);
    // The operation has to close the answer's body itself, whether or not it could use the
    // content.
    EXPECT_EQ(*fake->bodyCloses, 1) << c.log;
  }
}

// Runs `op` against one round tripper answering `answer`. `op` only makes the operation's
// task (no co_await here), so its temporaries are safe.
template <class F>
auto Against(Answer answer, F op) {
  // The lambda below holds a shared pointer to the fake and passes it on in the list. The fake
  // itself is not returned, so tests built on Against judge only the result and the log.
  auto fake = FakeRoundTripper::Make({answer});
  return mvtest::Run([fake, op](Executor) mutable {
    return op(Base(), RoundTripperList{fake});
  });
}

TEST(CtrlOperations, Expiration) {
  {
    LogCapture log;
    // The trailing newline must not stop the number from being decoded.
    auto got = Against(Answer{200, "86400\n"}, [](http::Url b, RoundTripperList r) {
      return ctrl::Expiration(std::move(b), std::move(r), kCookie);
    });
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, 86400);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"ctrl::Expiration", "expiration: 86400"}));
  }
  {
    // A 461 becomes a readable message, and the status itself stays in the error for callers that
    // branch on it.
    auto got = Against(Answer{461, ""}, [](http::Url b, RoundTripperList r) {
      return ctrl::Expiration(std::move(b), std::move(r), kCookie);
    });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().status, 461);
    EXPECT_EQ(got.error().message, "Expired Cookie");
  }
  // Nothing at all, a string and an object: none is a number, so a 200 alone does not make the
  // call succeed. The second log line must carry the same message as the returned error.
  for (const char* body : {"", "\"soon\"", "{}"}) {
    LogCapture log;
    auto got = Against(Answer{200, body}, [](http::Url b, RoundTripperList r) {
      return ctrl::Expiration(std::move(b), std::move(r), kCookie);
    });
    ASSERT_FALSE(got) << body;
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[1], "fail to decode response: " + got.error().message);
  }
}

TEST(CtrlOperations, StripeKeyIsTheBodyAsItIs) {
  // The quoted and the object forms must come back with their quotes and braces, and an empty body
  // is a success with an empty key.
  for (const char* body : {"pk_test_123", "\"pk_test_123\"", "{\"key\":1}", ""}) {
    auto got = Against(Answer{200, body}, [](http::Url b, RoundTripperList r) {
      return ctrl::StripeKey(std::move(b), std::move(r));
    });
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, body);
  }
}

TEST(CtrlOperations, CheckUpdate) {
  auto check = [](Answer a) {
    return Against(a, [](http::Url b, RoundTripperList r) {
      return ctrl::CheckUpdate(std::move(b), std::move(r), Params());
    });
  };
  {
    LogCapture log;
    // No update is a good outcome: ok is true and result is empty. The plain round trip treats 204
    // as an error, so CheckUpdate has to tell it apart from real failures.
    auto got = check(Answer{204, ""});
    EXPECT_TRUE(got.ok);
    EXPECT_FALSE(got.result);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"ctrl::CheckUpdate", "check-update return: 204"}));
  }
  {
    LogCapture log;
    // A 200 whose body is not JSON, such as a web page, must give ok false, or it would look like
    // "no update".
    auto got = check(Answer{200, "<html>"});
    EXPECT_FALSE(got.ok);
    EXPECT_FALSE(got.result);
    ASSERT_EQ(log.lines().size(), 2u);
    // rfind with position 0 matches only at the start, which leaves the parser's own wording free
    // to vary.
    EXPECT_EQ(log.lines()[1].rfind("fail to parse check-update response: ", 0), 0u) << log.lines()[1];
  }
  {
    auto got = check(Answer{200, R"({"version":"1.0.0","url":"https://u/x","checksum":"ab"})"});
    EXPECT_TRUE(got.ok);
    ASSERT_TRUE(got.result);
    EXPECT_EQ(got.result->Version, "1.0.0");
    EXPECT_EQ(got.result->Url, "https://u/x");
  }
  {
    auto got = check(Answer{404, ""});
    EXPECT_FALSE(got.ok);
  }
}

TEST(CtrlOperations, AnswersDecodeWhateverTheCaseOfTheirKeys) {
  // The keys are in lower case, the unknown key "x" must be ignored, and the time is too large for
  // 32 bits.
  auto dev = Against(Answer{200, R"({"deviceid":"d-9","regtime":1234567890123,"x":1})"},
                     [](http::Url b, RoundTripperList r) { return ctrl::DeviceAuth(std::move(b), std::move(r)); });
  ASSERT_TRUE(dev) << dev.error().message;
  EXPECT_EQ(dev->DeviceId, "d-9");
  EXPECT_EQ(dev->RegTime, 1234567890123);

  auto list = Against(Answer{200, R"({"proxies":[{"addr":"1.2.3.4:443","TYPE":"shadowsocks"}],"at":5})"},
                      [](http::Url b, RoundTripperList r) {
                        return ctrl::ProxyList(std::move(b), std::move(r), kCookie);
                      });
  ASSERT_TRUE(list) << list.error().message;
  // Checked before element 0 is read below.
  ASSERT_EQ(Items(list->Proxies).size(), 1u);
  EXPECT_EQ((*list->Proxies)[0].Addr, "1.2.3.4:443");
  EXPECT_EQ((*list->Proxies)[0].Type, "shadowsocks");
  EXPECT_EQ(list->At, 5);

  // Here the status maps to a symbolic name rather than to a sentence like the one for 461.
  auto wrong = Against(Answer{481, ""}, [](http::Url b, RoundTripperList r) {
    return ctrl::UserAuth(std::move(b), std::move(r), "ann", "bad");
  });
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "I_ERR_WRONG_USER_PWD");

  auto empty = Against(Answer{200, ""}, [](http::Url b, RoundTripperList r) {
    return ctrl::PaymentPlan(std::move(b), std::move(r));
  });
  ASSERT_FALSE(empty);  // an empty answer where JSON is expected

  auto alipay = Against(Answer{200, R"({"status":"pending","url":"https://pay.example/a"})"},
                        [](http::Url b, RoundTripperList r) {
                          return ctrl::StripeAlipay(std::move(b), std::move(r), kPurchase);
                        });
  ASSERT_TRUE(alipay);
  EXPECT_EQ(alipay->Url, "https://pay.example/a");
}

}  // namespace
}  // namespace mv
