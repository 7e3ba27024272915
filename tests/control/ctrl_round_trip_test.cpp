#include "base/log.hpp"
#include "control/ctrl_round_trip.hpp"
#include "control/fake_round_tripper.hpp"
#include "model/error_status.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

namespace mv {
namespace {

using mvtest::Answer;
using mvtest::FakeRoundTripper;

// The port counts as part of the host, and the query keeps its order. The second base has neither
// path nor query, and the result must not gain a stray "?".
TEST(CtrlUrl, ReplacesThePathKeepsSchemeHostAndQuery) {
  auto base = http::Url::Parse("https://api.moravel.test:8443/v1/base?client=desk&x=1");
  ASSERT_TRUE(base);
  EXPECT_EQ(CtrlUrl(*base, "/proxy/list"), "https://api.moravel.test:8443/proxy/list?client=desk&x=1");
  base = http::Url::Parse("https://api.moravel.test");
  ASSERT_TRUE(base);
  EXPECT_EQ(CtrlUrl(*base, "/device/auth"), "https://api.moravel.test/device/auth");
}

TEST(CtrlRoundTrip, FailOver) {
  using Outcome = FakeRoundTripper::Outcome;
  const Error refused{ErrorKind::refused, "dial tcp 127.0.0.1:1: connection refused"};
  struct Case {
    const char* what;
    std::vector<std::vector<Outcome>> fronts;  // one script per round tripper
    int wantStatus;                            // 200: success
    std::string wantError;
    std::vector<int> wantSent;  // requests each round tripper got
    std::vector<std::string> wantLog;
  };
  const std::vector<Case> cases = {
      {"no round tripper", {}, 0, "all transport failed", {}, {}},
      {"first cannot connect", {{refused}, {Answer{200, "ok"}}}, 200, "", {1, 1},
       {"ctrl::RoundTrip roundtrip error: dial tcp 127.0.0.1:1: connection refused"}},
      {"503 moves on", {{Answer{503, ""}}, {Answer{200, "ok"}}}, 200, "", {1, 1},
       {"ctrl::RoundTrip status code: 503"}},
      {"500 ends at once", {{Answer{500, ""}}, {Answer{200, "ok"}}}, 500, "status: 500", {1, 0}, {}},
      {"460 ends at once", {{Answer{460, ""}}, {Answer{200, "ok"}}}, 460, "Invalid Cookie", {1, 0}, {}},
      {"204 is no success", {{Answer{204, ""}}}, 204, "status: 204", {1}, {}},
      {"redirects are not followed", {{Answer{302, ""}}}, 302, "status: 302", {1}, {}},
      {"all fronts fail", {{Answer{501, ""}}, {refused}, {Answer{502, ""}}}, 0,
       "all transport failed", {1, 1, 1},
       {"ctrl::RoundTrip status code: 501",
        "ctrl::RoundTrip roundtrip error: dial tcp 127.0.0.1:1: connection refused",
        "ctrl::RoundTrip status code: 502"}},
  };
  for (const auto& c : cases) {
    LogCapture log;
    std::vector<std::shared_ptr<FakeRoundTripper>> fakes;
    RoundTripperList rts;
    for (const auto& script : c.fronts) {
      fakes.push_back(FakeRoundTripper::Make(script));
      rts.push_back(fakes.back());
    }
    mvtest::Run([&](Executor) -> awaitable<void> {
      // Named arguments: GCC 12 destroys temporaries of a co_await expression twice.
      std::string url = "https://api.moravel.test/x", method = "POST", body = "body";
      StringMap headers;
      auto resp = co_await ctrlRoundTrip(rts, url, method, headers, body);
      if (c.wantStatus == 200) {
        CO_ASSERT_TRUE(resp);
        auto text = co_await resp->body->ReadAll();
        EXPECT_EQ(text.value_or(""), "ok") << c.what;
      } else {
        CO_ASSERT_FALSE(resp);
        EXPECT_EQ(resp.error().message, c.wantError) << c.what;
        EXPECT_EQ(resp.error().kind == ErrorKind::status, c.wantStatus != 0) << c.what;
        EXPECT_EQ(resp.error().status, c.wantStatus) << c.what;
      }
    });
    std::vector<int> sent;
    int closed = 0;
    for (const auto& f : fakes) {
      sent.push_back(static_cast<int>(f->sent.size()));
      closed += *f->bodyCloses;
      for (const auto& s : f->sent) EXPECT_EQ(s.body, "body") << c.what;  // from its start each time
    }
    EXPECT_EQ(sent, c.wantSent) << c.what;
    EXPECT_EQ(log.lines(), c.wantLog) << c.what;
    // Every answer's connection body is closed: a success's once it is read into memory.
    int answered = 0;
    for (std::size_t i = 0; i < c.fronts.size(); ++i)
      for (int k = 0; k < sent[i]; ++k)
        if (std::holds_alternative<Answer>(c.fronts[i][k])) ++answered;
    EXPECT_EQ(closed, answered) << c.what;
  }
}

TEST(CtrlRoundTrip, ARequestThatCannotBeBuiltFailsBeforeSending) {
  // The fake would answer 200, so a request that slipped through would make the call succeed and
  // also show up in sent.
  auto fake = FakeRoundTripper::Make({Answer{200, ""}});
  mvtest::Run([&](Executor) -> awaitable<void> {
    RoundTripperList rts{fake};
    std::string badUrl = "://no-scheme", goodUrl = "https://api.moravel.test/x";
    // The space makes this an invalid HTTP method, so the second call fails for its method
    // although its URL is good.
    std::string post = "POST", badMethod = "BAD METHOD", body;
    StringMap headers;
    auto resp = co_await ctrlRoundTrip(rts, badUrl, post, headers, body);
    CO_ASSERT_FALSE(resp);
    EXPECT_NE(resp.error().message.find("missing protocol scheme"), std::string::npos)
        << resp.error().message;
    resp = co_await ctrlRoundTrip(rts, goodUrl, badMethod, headers, body);
    CO_ASSERT_FALSE(resp);
  });
  EXPECT_TRUE(fake->sent.empty());
}

TEST(CtrlRoundTrip, PostJsonSetsOnlyTheContentType) {
  auto fake = FakeRoundTripper::Make({Answer{200, ""}});
  mvtest::Run([&](Executor) -> awaitable<void> {
    RoundTripperList rts{fake};
    std::string url = "https://api.moravel.test/x", body = "{}";
    auto resp = co_await ctrlRoundTripPostJson(rts, url, body);
    CO_ASSERT_TRUE(resp);
  });
  ASSERT_EQ(fake->sent.size(), 1u);
  EXPECT_EQ(fake->sent[0].method, "POST");
  // Comparing the whole map also catches a header that should not be there.
  EXPECT_EQ(fake->sent[0].header,
            (std::map<std::string, std::string>{{"Content-Type", "application/json"}}));
  EXPECT_EQ(fake->sent[0].body, "{}");
}

}  // namespace
}  // namespace mv
