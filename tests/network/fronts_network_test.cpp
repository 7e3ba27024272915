// Fronts that a censor blackholes or that answer too slowly, across the lab's link: the
// client's pages and control requests go on without them.
#include "base/loop.hpp"
#include "control/ctrl_round_trip.hpp"
#include "lab_world.hpp"
#include "net/tcp.hpp"
#include "net/tls.hpp"
#include "network_test.hpp"
#include "proto/meek_round_tripper.hpp"
#include "support/certs.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <variant>
#include <string>

namespace mvtest::network {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

int PortOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

// The credit banner of a page, or empty when it shows none.
std::string Banner(const std::string& page) {
  for (const char* cls : {"<span class=\"text-warning\">", "<span class=\"text-danger\">"}) {
    if (auto at = page.find(cls); at != std::string::npos) return page.substr(at, page.find("</span>", at) - at);
  }
  return {};
}

using FrontsNetworkTest = NetworkTest;

// The page waits for the credit query only briefly, then shows the credit it learned last;
// without that it waits for the query's connect limit at every front in turn.
TEST_F(FrontsNetworkTest, WithEveryFrontBlackholedAPageRendersWithinThreeSeconds) {
  LabWorld w(*lab_);
  ASSERT_TRUE(w.StartClient()) << w.why();
  ASSERT_TRUE(w.WaitConnected()) << w.why();
  const std::string base = w.WebUiBase();
  ASSERT_FALSE(base.empty());
  const std::string page = base + "account/entry";
  int status = -1;
  const std::string before = w.Curl("--max-time 30 " + page, &status);
  ASSERT_EQ(status, 0) << before;
  ASSERT_NE(before.find("</html>"), std::string::npos) << before;

  for (const auto& f : w.fronts()) ASSERT_TRUE(lab_->Blackhole(NetLab::kServerAddr, PortOf(f)));
  const auto start = std::chrono::steady_clock::now();
  const std::string during = w.Curl("--max-time 20 " + page, &status);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("page with every front blackholed in %lld ms\n", static_cast<long long>(ms.count()));
  ASSERT_EQ(status, 0) << during;
  EXPECT_LT(ms, 3s);
  EXPECT_NE(during.find("</html>"), std::string::npos) << during;
  EXPECT_EQ(Banner(during), Banner(before));
}

// A front on the server host that takes the TLS handshake and the request, then drips its
// answer's head one byte every 200 ms and never finishes it.
class DripFront {
 public:
  DripFront(NetLab& lab, const KeyPair& leaf) {
    std::promise<std::string> addr;
    auto bound = addr.get_future();
    thread_ = lab.StartIn(NetLab::Host::server, [this, &leaf, &addr] {
      auto ln = mv::TcpListener::Listen(ctx_.get_executor(), std::string(NetLab::kServerAddr) + ":0");
      auto tls = mv::NewTlsServerContext(leaf.certPem, leaf.keyPem);
      if (!ln || !tls) {
        addr.set_value("");
        return;
      }
      addr.set_value((*ln)->LocalAddr().String());
      mv::Spawn(ctx_.get_executor(), serve(*ln, *tls));
      auto work = asio::make_work_guard(ctx_);
      ctx_.run();
    });
    addr_ = bound.get();
  }
  ~DripFront() {
    ctx_.stop();
    thread_.join();
  }
  const std::string& addr() const { return addr_; }
  int requests() const { return requests_; }

 private:
  mv::awaitable<void> serve(std::shared_ptr<mv::TcpListener> ln, mv::TlsContext ctx) {
    for (;;) {
      auto c = co_await ln->Accept();
      if (!c) co_return;
      mv::Spawn(ctx_.get_executor(), drip(*c, ctx));
    }
  }
  mv::awaitable<void> drip(mv::ConnPtr raw, mv::TlsContext ctx) {
    auto tls = co_await mv::TlsServer(raw, ctx);
    if (!tls) co_return;
    std::array<char, 4096> b;
    if (!co_await (*tls)->Read(asio::buffer(b))) co_return;
    ++requests_;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
    asio::steady_timer t(ctx_);
    for (std::size_t at = 0; at + 1 < head.size(); ++at) {
      t.expires_after(200ms);
      co_await t.async_wait(mv::use_tuple);
      if (!co_await (*tls)->Write(asio::buffer(head.data() + at, 1))) co_return;
    }
    while (co_await (*tls)->Read(asio::buffer(b))) {  // held open until the client gives up
    }
  }

  asio::io_context ctx_;
  std::thread thread_;
  std::string addr_;
  std::atomic<int> requests_ = 0;
};

// A control request from the client host whose first front drips its answer: the request
// gives that front up at its whole-request limit, and the service's own front answers it.
TEST_F(FrontsNetworkTest, ADrippedControlAnswerIsGivenUpAtTheRequestLimitForTheNextFront) {
  LabWorld w(*lab_);
  ASSERT_TRUE(w.ok()) << w.why();
  const auto ca = MakeCa("Drip CA");
  DripFront drip(*lab_, MakeLeaf(ca, {NetLab::kServerAddr}));
  ASSERT_FALSE(drip.addr().empty());
  const auto limit = 1500ms;
  mv::Result<mv::http::Response> got = mv::Fail(mv::Error::Other("not run"));
  std::chrono::milliseconds took{};
  lab_->StartIn(NetLab::Host::client, [&] {
        asio::io_context ctx;
        mv::RoundTripperList rts;
        rts.push_back(std::make_shared<mv::meek::MeekRoundTripper>(
            *mv::http::Url::Parse("https://" + drip.addr()), "api.moravel.test", mv::TlsTrust::Roots(ca.certPem)));
        rts.push_back(std::make_shared<mv::meek::MeekRoundTripper>(
            *mv::http::Url::Parse("https://" + w.fronts().front()), "api.moravel.test",
            mv::TlsTrust::Roots(w.FrontCaPem())));
        const auto start = std::chrono::steady_clock::now();
        got = mv::RunBlocking(ctx, [&]() -> mv::awaitable<mv::Result<mv::http::Response>> {
          using namespace asio::experimental::awaitable_operators;
          // The bound only keeps a broken build from hanging.
          asio::steady_timer bound(ctx, 30s);
          auto r = co_await (mv::ctrlRoundTripPostJson(rts, "https://api.moravel.test/expiration",
                                                       R"({"Type":"device_c","Value":"unknown"})", limit) ||
                             bound.async_wait(asio::use_awaitable));
          if (r.index() == 0) co_return std::move(std::get<0>(r));
          co_return mv::Fail(mv::Error::Other("no answer within 30 s"));
        }());
        took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      }).join();
  std::printf("control request across a dripping front, then the next, in %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_EQ(drip.requests(), 1);
  // The service's front answers: a credential it does not know is its refusal, not a
  // transport's failure.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, mv::ErrorKind::status) << got.error().message;
  EXPECT_GE(took, limit);
  EXPECT_LT(took, limit + 10s);
}

}  // namespace
}  // namespace mvtest::network
