// Usage reports against a local TLS collector: the exact hit, form encoding, and that a
// collector that is down or silent costs one logged error per event and no retry.
#include "upkeep/reporter.hpp"

#include "base/log.hpp"
#include "net/http_server.hpp"
#include "support/certs.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace mv {
namespace {

using namespace std::chrono_literals;
using mvtest::WaitFor;

struct Certs {
  mvtest::KeyPair ca = mvtest::MakeCa("Collector Test CA");
  mvtest::KeyPair leaf = mvtest::MakeLeaf(ca, {"127.0.0.1"});
};

const Certs& TestCerts() {
  static Certs c;
  return c;
}

struct Hit {
  std::string method;
  std::string target;
  std::string contentType;
  std::string body;
};

// An HTTPS collector on 127.0.0.1 that records every request and answers `status`.
struct Collector {
  std::shared_ptr<TcpListener> listener;
  std::shared_ptr<std::vector<Hit>> hits = std::make_shared<std::vector<Hit>>();

  Collector(const Executor& ex, int status) {
    auto l = TcpListener::Listen(ex, "127.0.0.1:0");
    EXPECT_TRUE(l);
    listener = *l;
    auto ctx = NewTlsServerContext(TestCerts().leaf.certPem, TestCerts().leaf.keyPem);
    EXPECT_TRUE(ctx);
    http::ServerOptions opt;
    opt.tls = *ctx;
    http::Handler h = [hits = hits, status](http::ResponseWriter& w,
                                            http::Request& r) -> awaitable<void> {
      auto body = co_await r.bodyStream->ReadAll();
      Hit hit{r.method, r.target, std::string(r.header["Content-Type"]), body.value_or("")};
      hits->push_back(std::move(hit));
      w.WriteHeader(status);
      co_await w.Write(std::string_view("ok"));
    };
    Spawn(ex, [l = listener, h, opt]() -> awaitable<void> { co_await http::Serve(l, h, opt); });
  }
  ~Collector() { listener->Close(); }
  std::string Url() const { return "https://" + listener->LocalAddr().address; }
};

Reporter::Options TestOptions(std::string url, Duration timeout = 5s) {
  Reporter::Options o;
  o.collectorUrl = std::move(url);
  o.timeout = timeout;
  o.trust = TlsTrust::Roots(TestCerts().ca.certPem);
  return o;
}

std::size_t CountLines(const LogCapture& log, std::string_view prefix) {
  auto lines = log.lines();
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

TEST(Reporter, LaunchHitCarriesTheElevenParametersInNameOrder) {
  LogCapture log;
  mvtest::Run([&](Executor ex) -> awaitable<void> {
    Collector collector(ex, 200);
    auto reporter = NewReporter(ex, "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", "UA-12345-6",
                                "moravel2", "0.9.6", TestOptions(collector.Url()));
    std::string category = "client", action = "launch", label = PlatformLabel();
    co_await reporter->Event(category, action, label, 0);
    CO_ASSERT_TRUE(co_await WaitFor([&] { return CountLines(log, "report return: ") == 1; }));
    CO_ASSERT_TRUE(collector.hits->size() == 1u);
    const Hit& hit = collector.hits->front();
    EXPECT_EQ(hit.method, "POST");
    EXPECT_EQ(hit.target, "/collect");
    EXPECT_EQ(hit.contentType, "application/x-www-form-urlencoded");
    EXPECT_EQ(hit.body,
              "an=moravel2&av=0.9.6&cid=0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9&ea=launch&ec=client"
              "&el=linux_amd64&ev=0&t=event&tid=UA-12345-6&ua=linux_amd64&v=1");
  });
  EXPECT_EQ(CountLines(log, "report google analytics event: [client launch linux_amd64 0]"), 1u);
  EXPECT_EQ(CountLines(log, "report return: 200"), 1u);
}

TEST(Reporter, FieldsAreFormEncodedAndTheStatusIsOnlyLogged) {
  struct Case {
    std::string label;
    std::int64_t value;
    std::string wantEl, wantEv, wantEa;
  } cases[] = {
      {"1.2.3.4:443_free backup_shadowsocks_ok & done", 250,
       "1.2.3.4%3A443_free+backup_shadowsocks_ok+%26+done", "250", "conn"},
      {"plain", -5, "plain", "-5", "conn"},
      // A "|" inside the label shifts the later fields; the surplus part is dropped.
      {"a|b", 7, "a", "b", "conn"},
  };
  LogCapture log;
  mvtest::Run([&](Executor ex) -> awaitable<void> {
    Collector collector(ex, 503);
    auto reporter = NewReporter(ex, "cid", "tid", "an", "av", TestOptions(collector.Url()));
    for (auto& tc : cases) {
      std::string category = "client", action = "conn", label = tc.label;
      co_await reporter->Event(category, action, label, tc.value);
    }
    CO_ASSERT_TRUE(co_await WaitFor([&] { return collector.hits->size() == std::size(cases); }));
    for (auto& tc : cases) {
      std::string want = "el=" + tc.wantEl + "&ev=" + tc.wantEv + "&";
      bool found = std::any_of(collector.hits->begin(), collector.hits->end(),
                               [&](const Hit& h) { return h.body.find(want) != std::string::npos; });
      EXPECT_TRUE(found) << want;
    }
    CO_ASSERT_TRUE(co_await WaitFor([&] { return CountLines(log, "report return: 503") == 3; }));
  });
  EXPECT_EQ(CountLines(log, "error to report"), 0u);
}

TEST(Reporter, ACollectorThatIsDownCostsOneErrorLinePerEventAndNoRetry) {
  LogCapture log;
  mvtest::Run([&](Executor ex) -> awaitable<void> {
    // Accepts and hangs up at once: every hit fails in the TLS handshake.
    auto l = TcpListener::Listen(ex, "127.0.0.1:0");
    CO_ASSERT_TRUE(l.has_value());
    auto listener = *l;
    auto accepted = std::make_shared<int>(0);
    Spawn(ex, [listener, accepted]() -> awaitable<void> {
      for (;;) {
        auto c = co_await listener->Accept();
        if (!c) co_return;
        ++*accepted;
        (*c)->Close();
      }
    });
    auto reporter = NewReporter(ex, "cid", "tid", "an", "av",
                                TestOptions("https://" + listener->LocalAddr().address));
    for (int i = 0; i < 3; ++i) {
      std::string category = "client", action = "conn", label = "x";
      co_await reporter->Event(category, action, label, i);
    }
    CO_ASSERT_TRUE(co_await WaitFor([&] { return CountLines(log, "error to report") == 3; }));
    co_await Sleep(200ms);  // a retry would show up as a fourth connection or line
    EXPECT_EQ(*accepted, 3);
    EXPECT_EQ(CountLines(log, "error to report google analytics event: "), 3u);
    EXPECT_EQ(CountLines(log, "report return"), 0u);
    listener->Close();
  });
}

TEST(Reporter, ASilentCollectorHitsTheWholeRequestLimit) {
  LogCapture log;
  mvtest::Run([&](Executor ex) -> awaitable<void> {
    auto l = TcpListener::Listen(ex, "127.0.0.1:0");
    CO_ASSERT_TRUE(l.has_value());
    auto listener = *l;
    auto held = std::make_shared<std::vector<std::shared_ptr<TcpConn>>>();
    Spawn(ex, [listener, held]() -> awaitable<void> {
      for (;;) {
        auto c = co_await listener->Accept();
        if (!c) co_return;
        held->push_back(*c);  // never answers
      }
    });
    auto reporter = NewReporter(ex, "cid", "tid", "an", "av",
                                TestOptions("https://" + listener->LocalAddr().address, 100ms));
    std::string category = "client", action = "launch", label = "l";
    co_await reporter->Event(category, action, label, 0);
    EXPECT_EQ(CountLines(log, "error to report"), 0u);  // the caller did not wait for the hit
    CO_ASSERT_TRUE(co_await WaitFor([&] { return CountLines(log, "error to report") == 1; }));
    EXPECT_EQ(CountLines(log, "report return"), 0u);
    listener->Close();
    for (auto& c : *held) c->Close();
  });
}

// Close ends the hit being sent to a collector that never answers, long before the request
// limit, and later events are dropped.
TEST(Reporter, CloseEndsTheHitsUnderWayAndDropsLaterEvents) {
  LogCapture log;
  mvtest::Run([&](Executor ex) -> awaitable<void> {
    auto l = TcpListener::Listen(ex, "127.0.0.1:0");
    CO_ASSERT_TRUE(l.has_value());
    auto listener = *l;
    auto held = std::make_shared<std::vector<std::shared_ptr<TcpConn>>>();
    Spawn(ex, [listener, held]() -> awaitable<void> {
      for (;;) {
        auto c = co_await listener->Accept();
        if (!c) co_return;
        held->push_back(*c);  // never answers
      }
    });
    auto reporter = NewReporter(ex, "cid", "tid", "an", "av",
                                TestOptions("https://" + listener->LocalAddr().address, 1h));
    std::string category = "client", action = "launch", label = "l";
    co_await reporter->Event(category, action, label, 0);
    CO_ASSERT_TRUE(co_await WaitFor([&] { return held->size() == 1; }));

    const auto start = Clock::now();
    co_await reporter->Close();
    EXPECT_LT(Clock::now() - start, 10s);  // not the hour of the request limit
    co_await reporter->Event(category, action, label, 1);
    co_await Sleep(50ms);
    EXPECT_EQ(held->size(), 1u);
    EXPECT_EQ(CountLines(log, "report google analytics event: "), 1u);
    EXPECT_EQ(CountLines(log, "report return"), 0u);
    listener->Close();
    for (auto& c : *held) c->Close();
  });
}

}  // namespace
}  // namespace mv
