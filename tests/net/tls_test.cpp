#include "net/tls.hpp"
#include "support/certs.hpp"
#include "support/loopback.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

#include <array>

namespace mv {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  mvtest::KeyPair ca = mvtest::MakeCa("Test CA");
  mvtest::KeyPair leaf = mvtest::MakeLeaf(ca, {"svc.moravel.test", "127.0.0.1"});
};

Fixture& Certs() {
  static Fixture f;
  return f;
}

// Runs a server handshake on `conn` with `pair`, answers "pong" to one read and closes.
void ServeOnce(const Executor& ex, ConnPtr conn, const mvtest::KeyPair& pair) {
  Spawn(ex, [conn, pair]() -> awaitable<void> {
    auto ctx = NewTlsServerContext(pair.certPem, pair.keyPem);
    CO_ASSERT_TRUE(ctx);
    auto s = co_await TlsServer(conn, *ctx);
    if (!s) co_return;  // the client refused us: nothing to serve
    std::array<char, 16> buf{};
    auto n = co_await (*s)->Read(asio::buffer(buf));
    if (n) co_await (*s)->Write(asio::buffer("pong", 4));
    (*s)->Close();
  });
}

TEST(Tls, ClientVerifiesAgainstGivenRootsAndCarriesData) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    for (const char* name : {"svc.moravel.test", "127.0.0.1"}) {
      auto [c, s] = co_await mvtest::TcpPair();
      ServeOnce(ex, s, Certs().leaf);
      auto ctx = NewTlsClientContext(TlsTrust::Roots(Certs().ca.certPem));
      CO_ASSERT_TRUE(ctx);
      auto tls = co_await TlsClient(c, *ctx, name);
      CO_ASSERT_TRUE(tls);
      EXPECT_TRUE(co_await (*tls)->Write(asio::buffer("ping", 4)));
      std::array<char, 16> buf{};
      auto n = co_await (*tls)->Read(asio::buffer(buf));
      CO_ASSERT_TRUE(n);
      EXPECT_EQ(std::string(buf.data(), *n), "pong");
      auto end = co_await (*tls)->Read(asio::buffer(buf));
      CO_ASSERT_FALSE(end);
      EXPECT_EQ(end.error().kind, ErrorKind::eof);
    }
  });
}

TEST(Tls, VerificationFailuresAreRefused) {
  auto otherCa = mvtest::MakeCa("Other CA");
  struct Case {
    const char* what;
    mvtest::KeyPair serverPair;
    TlsTrust trust;
    std::string name;
    const char* reason;
  } cases[] = {
      {"wrong name", Certs().leaf, TlsTrust::Roots(Certs().ca.certPem), "other.moravel.test",
       "hostname mismatch"},
      {"unknown authority", mvtest::MakeLeaf(otherCa, {"svc.moravel.test"}),
       TlsTrust::Roots(Certs().ca.certPem), "svc.moravel.test", "unable to get local issuer"},
      {"expired", mvtest::MakeLeaf(Certs().ca, {"svc.moravel.test"}, -1),
       TlsTrust::Roots(Certs().ca.certPem), "svc.moravel.test", "expired"},
      {"system store lacks our CA", Certs().leaf, TlsTrust::System(), "svc.moravel.test",
       "unable to get local issuer"},
  };
  for (auto& tc : cases) {
    mvtest::Run([&tc](Executor ex) -> awaitable<void> {
      auto [c, s] = co_await mvtest::TcpPair();
      ServeOnce(ex, s, tc.serverPair);
      auto ctx = NewTlsClientContext(tc.trust);
      CO_ASSERT_TRUE(ctx);
      auto tls = co_await TlsClient(c, *ctx, tc.name);
      CO_ASSERT_FALSE(tls);
      EXPECT_NE(tls.error().message.find("tls: failed to verify certificate"), std::string::npos)
          << tc.what << ": " << tls.error().message;
      EXPECT_NE(tls.error().message.find(tc.reason), std::string::npos)
          << tc.what << ": " << tls.error().message;
    });
  }
}

TEST(Tls, SystemStorePlusExtraCertificates) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto [c, s] = co_await mvtest::TcpPair();
    ServeOnce(ex, s, Certs().leaf);
    auto ctx = NewTlsClientContext(TlsTrust::System(Certs().ca.certPem));
    CO_ASSERT_TRUE(ctx);
    auto tls = co_await TlsClient(c, *ctx, "svc.moravel.test");
    EXPECT_TRUE(tls) << tls.error().message;
  });
}

TEST(Tls, LayersOverAnyConnAndKeepsDeadlines) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto [c, s] = co_await mvtest::TcpPair();
    // Outer TLS inside inner TLS, the way TLS rides inside the encrypted proxy stream.
    Spawn(ex, [s = s]() -> awaitable<void> {
      auto ctx = NewTlsServerContext(Certs().leaf.certPem, Certs().leaf.keyPem);
      auto inner = co_await TlsServer(s, *ctx);
      CO_ASSERT_TRUE(inner);
      auto outer = co_await TlsServer(*inner, *ctx);
      CO_ASSERT_TRUE(outer);
      std::array<char, 16> buf{};
      auto n = co_await (*outer)->Read(asio::buffer(buf));
      if (n) co_await (*outer)->Write(asio::buffer(buf.data(), *n));
      co_await Sleep(200ms);  // stay silent so the client's deadline passes
    });
    auto ctx = NewTlsClientContext(TlsTrust::Roots(Certs().ca.certPem));
    auto inner = co_await TlsClient(c, *ctx, "svc.moravel.test");
    CO_ASSERT_TRUE(inner);
    auto outer = co_await TlsClient(*inner, *ctx, "svc.moravel.test");
    CO_ASSERT_TRUE(outer);
    EXPECT_TRUE(co_await (*outer)->Write(asio::buffer("echo", 4)));
    std::array<char, 16> buf{};
    auto n = co_await (*outer)->Read(asio::buffer(buf));
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf.data(), *n), "echo");

    (*outer)->SetReadDeadline(DeadlineIn(20ms));
    auto late = co_await (*outer)->Read(asio::buffer(buf));
    CO_ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, ErrorKind::timeout);
    (*outer)->Close();
    EXPECT_EQ((co_await c->Read(asio::buffer(buf))).error().kind, ErrorKind::closed);
  });
}

}  // namespace
}  // namespace mv
