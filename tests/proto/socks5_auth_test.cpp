/*
 * Runs the anonymous SOCKS5 method negotiation from the server side and the client side against
 * scripted peers. Each case wraps a MemConn in a SocksConn, awaits the authenticator, then
 * compares the error text, the bytes written and the bytes left unread.
 */
#include "proto/socks5_auth.hpp"
#include "support/mem_conn.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace mv {
namespace {

using namespace std::chrono_literals;
using mvtest::Bytes;
using mvtest::MemConn;

// `in` is everything the peer sends; `rest` what must be left unread.
struct Greeting {
  const char* name;
  std::string in;
  std::string answer;  // what the server writes
  std::string error;   // empty: success
  std::string rest;
};

// Bytes after the greeting belong to the request and must stay unread, even when the client is
// refused with 0xff. A wrong version is reported after two bytes, without an answer, which leaves
// the third byte of the socks4 case. No input at all is "EOF", while a greeting cut short is
// "unexpected EOF".
TEST(Socks5Auth, ServerAnswersGreetings) {
  const std::string next = "request";
  const std::string refused = "NoAuthentication(0x00) not found in claimed methods";
  const Greeting cases[] = {
      {"no_auth", Bytes(5, 1, 0) + next, Bytes(5, 0), "", next},
      {"no_auth_among_others", Bytes(5, 2, 2, 0) + next, Bytes(5, 0), "", next},
      {"socks4", Bytes(4, 1, 0), "", "Unsupported version 0x04", Bytes(0)},
      {"no_methods", Bytes(5, 0) + next, Bytes(5, 0xff), refused, next},
      {"only_user_password", Bytes(5, 1, 2) + next, Bytes(5, 0xff), refused, next},
      {"empty", "", "", "EOF", ""},
      {"version_only", Bytes(5), "", "unexpected EOF", ""},
      {"methods_cut_short", Bytes(5, 3, 1, 2), "", "unexpected EOF", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mvtest::Run([&](Executor ex) -> awaitable<void> {
      // The most bytes a single read may return: first one at a time, then everything at once. The
      // result must not depend on how the input is split.
      for (std::size_t chunk : {std::size_t{1}, SIZE_MAX}) {
        auto raw = MemConn::Make(ex, c.in, chunk);
        auto conn = SocksConn::Make(raw, 1min);
        AnonymousServerAuthenticator auth;
        auto r = co_await auth.ServerAuthenticate(conn);
        EXPECT_EQ(r ? "" : r.error().message, c.error);
        EXPECT_EQ(raw->written, c.answer);
        EXPECT_EQ(raw->rest(), c.rest);
      }
    });
  }
}

// The method count is one byte, so 255 is the most a greeting can list. Methods 1 to 254 come
// first and 0 last, so a server that stops reading early would miss it and leave more than "x"
// behind.
TEST(Socks5Auth, NoAuthOfferedLastInTheLongestGreetingIsFound) {
  std::string greeting = Bytes(5, 255);
  for (int m = 1; m <= 254; ++m) greeting.push_back(static_cast<char>(m));
  greeting.push_back(0);
  mvtest::Run([&](Executor ex) -> awaitable<void> {
    auto raw = MemConn::Make(ex, greeting + "x");
    AnonymousServerAuthenticator auth;
    auto r = co_await auth.ServerAuthenticate(SocksConn::Make(raw, 1min));
    EXPECT_TRUE(r);
    EXPECT_EQ(raw->written, Bytes(5, 0));
    EXPECT_EQ(raw->rest(), "x");
  });
}

TEST(Socks5Auth, ServerReportsAFailedAnswer) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto raw = MemConn::Make(ex, Bytes(5, 1, 0));
    // The greeting itself is acceptable, so the only step left to fail is writing the answer.
    raw->writeBudget = 0;
    AnonymousServerAuthenticator auth;
    auto r = co_await auth.ServerAuthenticate(SocksConn::Make(raw, 1min));
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "write: broken pipe");
  });
}

// The client's offer does not depend on the case, so `answer` stays empty and the fixed bytes 5,
// 1, 0 are expected, in one write, even when no reply comes. Success needs both version 5 and
// method 0; other pairs are quoted in the error.
TEST(Socks5Auth, ClientOffersNoAuthAndRequiresIt) {
  const Greeting cases[] = {
      {"accepted", Bytes(5, 0) + "reply", "", "", "reply"},
      {"refused", Bytes(5, 0xff), "", "Fail to pass anonymous authentication: (0x05, 0xff)", ""},
      {"other_method", Bytes(5, 2), "", "Fail to pass anonymous authentication: (0x05, 0x02)", ""},
      {"socks4", Bytes(4, 0), "", "Fail to pass anonymous authentication: (0x04, 0x00)", ""},
      {"cut_short", Bytes(5), "", "unexpected EOF", ""},
      {"empty", "", "", "EOF", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mvtest::Run([&](Executor ex) -> awaitable<void> {
      auto raw = MemConn::Make(ex, c.in, 1);
      auto conn = SocksConn::Make(raw, 1min);
      AnonymousClientAuthenticator auth;
      auto r = co_await auth.ClientAuthenticate(conn);
      EXPECT_EQ(r ? "" : r.error().message, c.error);
      EXPECT_EQ(raw->written, Bytes(5, 1, 0));
      EXPECT_EQ(raw->writes.size(), 1u);
      EXPECT_EQ(raw->rest(), c.rest);
    });
  }
}

}  // namespace
}  // namespace mv
