// The built-in origin server and the origin map the proxies resolve names with.
#include "service_fixture.hpp"
#include "support/hostile_http.hpp"
#include "support/run.hpp"

#include "net/http_transport.hpp"
#include "refservice/origin.hpp"
#include "refservice/origin_map.hpp"

namespace mvtest {
namespace {

using mv::awaitable;
using mv::Executor;
using OriginTest = ServiceTest;

// A plain GET to the origin with Host `host`.
awaitable<Reply> Get(const mv::refsvc::Service& s, std::string_view host, std::string_view path) {
  Reply out;
  // The URL holds the origin's real address, so no name has to resolve. The Host that the origin
  // sees is set separately below.
  auto req = mv::http::Request::New("GET", "http://" + s.originAddress().address + std::string(path));
  if (!req) {
    out.error = req.error().message;
    co_return out;
  }
  req->host = std::string(host);
  auto t = mv::http::Transport::Make();
  auto resp = co_await t->RoundTrip(*req);
  if (!resp) {
    out.error = resp.error().message;
    co_return out;
  }
  out.status = resp->status;
  auto body = co_await resp->body->ReadAll();
  // If reading the body fails, the status is kept and the body stays empty, so a test that needs
  // the content has to check it.
  if (body) out.body = std::move(*body);
  co_return out;
}

TEST_F(OriginTest, PageNamesHostAndPathEscaped) {
  mvtest::Run([&](Executor ex) -> awaitable<void> {
    auto s = Start(ex);
    CO_ASSERT_TRUE(s);
    // The query must come back as it was sent. Decoding %3Cb%3E before printing it would put a
    // live <b> tag in the page.
    Reply r = co_await Get(*s, "blocked.example", "/some/page?q=%3Cb%3E");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("blocked.example"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("/some/page?q=%3Cb%3E"), std::string::npos) << r.body;
    // Here the brackets are sent raw, so the page itself has to escape them.
    Reply evil = co_await Get(*s, "x", "/<script>");
    EXPECT_EQ(evil.body.find("<script>"), std::string::npos) << evil.body;
  });
}

TEST_F(OriginTest, BytesAreCountedAndPatterned) {
  mvtest::Run([&](Executor ex) -> awaitable<void> {
    auto s = Start(ex);
    CO_ASSERT_TRUE(s);
    // The sizes cover no bytes, a single byte, 251 * 256 + 7 = 64263 and a body of 200000.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{251 * 256 + 7}, std::size_t{200000}}) {
      const std::string path = "/bytes/" + std::to_string(n);
      Reply r = co_await Get(*s, "any", path);
      EXPECT_EQ(r.status, 200);
      // The loop below indexes the body up to n, so a short body has to end the test here.
      CO_ASSERT_TRUE(r.body.size() == n);
      std::size_t wrong = 0;
      // Mismatches are counted, so a shifted body gives one failure and not up to 200000. The cast
      // is needed because char may be signed and would compare as negative from 128 up.
      for (std::size_t i = 0; i < n; ++i) wrong += static_cast<std::uint8_t>(r.body[i]) != mv::refsvc::OriginByte(i);
      EXPECT_EQ(wrong, 0u) << n;
    }
    // No digits, trailing text, a minus sign, and a number above the 64-bit limit of about 1.8 *
    // 10^19, which must be refused and not wrapped round to a small size.
    for (const char* bad : {"/bytes/", "/bytes/12x", "/bytes/-1", "/bytes/99999999999999999999"}) {
      Reply r = co_await Get(*s, "any", bad);
      EXPECT_EQ(r.status, 400) << bad;
    }
  });
}

// The origin answers every hostile head with its refusal (or a closed connection) and
// serves the next request.
TEST_F(OriginTest, HostileHeadsAreRefusedAndTheOriginGoesOn) {
  mvtest::Run([&](Executor ex) -> awaitable<void> {
    auto s = Start(ex);
    CO_ASSERT_TRUE(s);
    // Unlike the TLS fronts, the origin also gets the cases that need a half-close, since plain
    // TCP can do that.
    for (const auto& tc : HostileRequests("blocked.example", "/page")) {
      auto dialed = co_await mv::DialTcp(s->originAddress().address);
      CO_ASSERT_TRUE(dialed);
      mv::ConnPtr c = *dialed;
      RawAnswer got = co_await SendRaw(c, tc);
      EXPECT_EQ(CheckAnswer(tc, got), "") << tc.what;
      Reply next = co_await Get(*s, "blocked.example", "/page");
      EXPECT_EQ(next.status, 200) << tc.what << ": " << next.error;
    }
  });
}

TEST(OriginMapTest, Resolve) {
  mv::refsvc::OriginMap m;
  ASSERT_TRUE(m.Add("blocked.example=127.0.0.1:8080"));
  ASSERT_TRUE(m.Add("v6.example=[::1]:81"));
  // Matching ignores case and a trailing dot. The entry replaces the port as well as the host, so
  // 443 becomes 8080.
  EXPECT_EQ(m.resolve("Blocked.Example.", 443), "127.0.0.1:8080");
  EXPECT_EQ(m.resolve("v6.example", 80), "[::1]:81");
  EXPECT_EQ(m.resolve("other.example", 443), "other.example:443") << "no catch-all: as asked";
  // An IPv6 literal gets brackets, without which the port could not be told from the address.
  EXPECT_EQ(m.resolve("::1", 443), "[::1]:443");
  // "origin" is accepted without a port because it is a placeholder that Retarget fills in later,
  // once the origin's address is known. Other targets need host:port, as "x=nohostport" below
  // shows.
  ASSERT_TRUE(m.Add("*=origin"));
  m.Retarget("origin", "127.0.0.1:18080");
  EXPECT_EQ(m.resolve("other.example", 443), "127.0.0.1:18080");
  // The exact entry wins over the catch-all, and Retarget left it alone.
  EXPECT_EQ(m.resolve("blocked.example", 443), "127.0.0.1:8080");
  // In order: no equals sign, no name, a target without a port, a target without a host, and a
  // colon with no port after it.
  for (const char* bad : {"noequals", "=1.2.3.4:5", "x=nohostport", "x=:80", "x=host:"})
    EXPECT_FALSE(m.Add(bad)) << bad;
}

}  // namespace
}  // namespace mvtest
