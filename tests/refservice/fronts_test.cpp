// Routing by Host on the fronts, the meek slot, and fronts told to fail.
#include "service_fixture.hpp"
#include "support/hostile_http.hpp"
#include "support/run.hpp"

#include "net/tls.hpp"

#include "base/log.hpp"

namespace mvtest {
namespace {

using mv::awaitable;
using mv::Executor;
using FrontsTest = ServiceTest;

TEST_F(FrontsTest, RoutesByHost) {
  mvtest::Run([&](Executor ex) -> awaitable<void> {
    auto s = Start(ex);
    CO_ASSERT_TRUE(s);
    // The path exists on the API host, so the 404 comes from the Host alone.
    Reply unknown = co_await Call(*s, "www.example.com", "/device/auth", "{}");
    EXPECT_EQ(unknown.status, 404);
    Reply meek = co_await Call(*s, "meek.moravel.test", "/", "");
    EXPECT_EQ(meek.status, 404) << "no meek server yet";
    // The handler is set while the fronts are already serving. The first meek request went to
    // front 0, the next goes to front 1, so the change must reach the fronts without a restart.
    s->SetMeekHandler([](mv::http::ResponseWriter& w, mv::http::Request&) -> awaitable<void> {
      co_await w.Write("meek here");
    });
    // Host names match without regard to case or port, on every front.
    Reply served = co_await Call(*s, "MEEK.moravel.test:443", "/", "", "POST", nullptr, 1);
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, "meek here");
    Reply api = co_await Call(*s, "api.moravel.test", "/payment/plan", "", "POST", nullptr, 1);
    EXPECT_EQ(api.status, 200);
  });
}

TEST_F(FrontsTest, FailingFrontsAndTheAdminEndpoint) {
  mvtest::Run([&](Executor ex) -> awaitable<void> {
    auto opt = Options();
    // Only front 1 starts with a fault. The last argument of Call picks the front, and without it
    // the request goes to front 0.
    opt.frontFaults[1] = mv::refsvc::FrontFault{mv::refsvc::FrontFault::Kind::status, 502};
    auto s = Start(ex, opt);
    CO_ASSERT_TRUE(s);
    Reply given = co_await Call(*s, "api.moravel.test", "/payment/plan", "", "POST", nullptr, 1);
    EXPECT_EQ(given.status, 502) << "fault from the options";

    // The cases run in order on front 0 and each fault replaces the one before, so "none" has to
    // clear the drop that precedes it.
    struct Case {
      const char* fail;
      int status;  // 0: the connection is dropped
    } cases[] = {{"503", 503}, {"drop", 0}, {"none", 200}};
    for (const auto& c : cases) {
      const std::string admin = std::string("/_admin/front?index=0&fail=") + c.fail;
      // The admin endpoint answers even on the failing front itself.
      Reply set = co_await Call(*s, "api.moravel.test", admin, "", "POST");
      EXPECT_EQ(set.status, 200) << c.fail << ": " << set.body << set.error;
      Reply r = co_await Call(*s, "api.moravel.test", "/payment/plan", "", "POST");
      EXPECT_EQ(r.status, c.status) << c.fail;
      // A dropped connection brings no HTTP answer: the status stays 0 and the reason is in error.
      if (c.status == 0) {
        EXPECT_FALSE(r.error.empty());
      }
      Reply other = co_await Call(*s, "api.moravel.test", "/payment/plan", "", "POST", nullptr, 1);
      EXPECT_EQ(other.status, 502) << "the other front keeps its own fault";
    }
    // An index with no front and a fault that does not parse are both refused with 400, not
    // ignored.
    Reply badIndex = co_await Call(*s, "api.moravel.test", "/_admin/front?index=7&fail=503", "", "POST");
    EXPECT_EQ(badIndex.status, 400);
    Reply badFault = co_await Call(*s, "api.moravel.test", "/_admin/front?index=0&fail=sometimes", "", "POST");
    EXPECT_EQ(badFault.status, 400);
    Reply list = co_await Call(*s, "api.moravel.test", "/_admin/front", "", "GET");
    // The list gives index, address and current fault separated by spaces. Front 1 still shows the
    // 502 it got from the options.
    EXPECT_NE(list.body.find("1 " + s->fronts()[1]->address().address + " 502"), std::string::npos)
        << list.body;
  });
}

// A TLS connection to front `i` of `s`, trusting the deployment's front CA.
awaitable<mv::Result<mv::ConnPtr>> DialFront(const mv::refsvc::Service& s, std::size_t i) {
  auto ctx = mv::NewTlsClientContext(mv::TlsTrust::Roots(DeploymentFile("front-ca.crt")));
  if (!ctx) co_return mv::Fail(ctx.error());
  auto tcp = co_await mv::DialTcp(s.fronts()[i]->address().address);
  if (!tcp) co_return mv::Fail(tcp.error());
  mv::ConnPtr raw = *tcp;
  // The certificate is checked for the name "localhost", whatever address was dialled.
  auto tls = co_await mv::TlsClient(raw, *ctx, "localhost");
  if (!tls) co_return mv::Fail(tls.error());
  co_return mv::ConnPtr(*tls);
}

// Each front answers every hostile head with its refusal (or a closed connection) and
// serves the next request. (A head cut short needs a half-close, which TLS lacks here.)
TEST_F(FrontsTest, HostileHeadsAreRefusedAndTheFrontsGoOn) {
  mvtest::Run([&](Executor ex) -> awaitable<void> {
    auto s = Start(ex);
    CO_ASSERT_TRUE(s);
    for (std::size_t front = 0; front < s->fronts().size(); ++front) {
      // Each case gets its own connection, because a front may close it after the refusal.
      for (const auto& tc : HostileRequests("api.moravel.test", "/payment/plan")) {
        if (tc.halfClose) continue;
        auto dialed = co_await DialFront(*s, front);
        CO_ASSERT_TRUE(dialed);
        mv::ConnPtr c = *dialed;
        RawAnswer got = co_await SendRaw(c, tc);
        // CheckAnswer returns an empty string when the answer is as expected and otherwise says
        // what is wrong, so a failure prints the reason.
        EXPECT_EQ(CheckAnswer(tc, got), "") << "front " << front << ", " << tc.what;
        // The follow-up goes to the same front over the normal client path. It fails if the bad
        // head stopped the front's serving and not just its own connection.
        Reply next = co_await Call(*s, "api.moravel.test", "/payment/plan", "", "POST", nullptr, front);
        EXPECT_EQ(next.status, 200) << "front " << front << ", " << tc.what << ": " << next.error;
      }
    }
  });
}

TEST(FrontFaultTest, Parse) {
  using mv::refsvc::FrontFault;
  // For refused texts, kind and status are fillers that are not compared.
  struct Case {
    const char* text;
    bool ok;
    FrontFault::Kind kind;
    int status;
  } cases[] = {
      {"503", true, FrontFault::Kind::status, 503}, {"drop", true, FrontFault::Kind::drop, 0},
      {"none", true, FrontFault::Kind::none, 0},     {"99", false, {}, 0},
      {"600", false, {}, 0},                         {"5o3", false, {}, 0},
      {"", false, {}, 0},
  };
  // 99 and 600 lie just outside the status range 100 to 599. "5o3" has a letter in the middle, so
  // a parser that stops at the first non-digit and keeps the 5 would not do.
  for (const auto& c : cases) {
    auto f = FrontFault::Parse(c.text);
    ASSERT_EQ(bool(f), c.ok) << c.text;
    if (f) {
      EXPECT_EQ(f->kind, c.kind) << c.text;
      EXPECT_EQ(f->status, c.status) << c.text;
    }
  }
}

}  // namespace
}  // namespace mvtest
