#include "net/tls.hpp"

#include "base/chan.hpp"
#include "support/certs.hpp"
#include "support/loopback.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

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


// The client's end of a TCP pair as the TLS layer sees it: each write's size is kept, and
// writes stop after `budget` bytes with an error, as a carrier that breaks part way.
class CountingConn final : public Conn {
 public:
  explicit CountingConn(ConnPtr inner) : inner_(std::move(inner)) {}
  Executor get_executor() const override { return inner_->get_executor(); }
  awaitable<Result<std::size_t>> Read(asio::mutable_buffer b) override {
    return inner_->Read(b);
  }
  awaitable<WriteResult> Write(asio::const_buffer b) override {
    auto self = shared_from_this();
    writes.push_back(b.size());
    const std::size_t n = std::min(b.size(), budget);
    budget -= n;
    auto w = co_await inner_->Write(asio::buffer(b.data(), n));
    if (w.err || n == b.size()) co_return w;
    co_return WriteResult{n, Error::Other("write: broken pipe")};
  }
  void Close() override { inner_->Close(); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  void SetReadDeadline(TimePoint t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) override { inner_->SetWriteDeadline(t); }

  std::vector<std::size_t> writes;
  std::size_t budget = SIZE_MAX;

 private:
  ConnPtr inner_;
};

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

// A client over a CountingConn and the server's end of the same TCP pair.
awaitable<std::pair<std::shared_ptr<TlsConn>, std::shared_ptr<TlsConn>>> CountedPair(
    const Executor& ex, std::shared_ptr<CountingConn>& counted) {
  auto [c, s] = co_await mvtest::TcpPair();
  counted = std::make_shared<CountingConn>(c);
  auto server = std::make_shared<Chan<std::shared_ptr<TlsConn>>>(ex, 1);
  Spawn(ex, [s = s, server]() -> awaitable<void> {
    auto ctx = NewTlsServerContext(Certs().leaf.certPem, Certs().leaf.keyPem);
    auto tls = co_await TlsServer(s, *ctx);
    std::shared_ptr<TlsConn> conn = tls ? *tls : nullptr;
    co_await server->Send(conn);
  });
  auto ctx = NewTlsClientContext(TlsTrust::Roots(Certs().ca.certPem));
  auto client = co_await TlsClient(counted, *ctx, "svc.moravel.test");
  auto srv = co_await server->Recv();
  std::shared_ptr<TlsConn> cl = client ? *client : nullptr;
  co_return std::pair{cl, srv ? *srv : nullptr};
}

TEST(Tls, ALargeWriteGoesBelowInOneWriteAndOneReadReturnsSeveralRecords) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    std::shared_ptr<CountingConn> counted;
    auto [client, server] = co_await CountedPair(ex, counted);
    CO_ASSERT_TRUE(client && server);
    const std::string data = Pattern(200 * 1024);
    counted->writes.clear();
    auto w = co_await client->Write(asio::buffer(data));
    EXPECT_TRUE(w);
    EXPECT_EQ(w.n, data.size());
    EXPECT_EQ(counted->writes.size(), 1u) << "the records of one write went below apart";
    CO_ASSERT_TRUE(!counted->writes.empty());
    EXPECT_GT(counted->writes[0], data.size());

    std::string got;
    std::vector<char> buf(data.size());
    std::size_t largest = 0;
    while (got.size() < data.size()) {
      auto n = co_await server->Read(asio::buffer(buf));
      CO_ASSERT_TRUE(n);
      largest = std::max(largest, *n);
      got.append(buf.data(), *n);
    }
    EXPECT_EQ(got, data);
    EXPECT_GT(largest, 16384u) << "each read returned one record at most";
  });
}

TEST(Tls, AWriteCutShortBelowCountsWholeRecordsAndTheDirectionStaysFailed) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    std::shared_ptr<CountingConn> counted;
    auto [client, server] = co_await CountedPair(ex, counted);
    CO_ASSERT_TRUE(client && server);
    // Two and a half records' worth of ciphertext gets through.
    counted->budget = 2 * (16384 + 22) + 8000;
    const std::string data = Pattern(5 * 16384);
    auto w = co_await client->Write(asio::buffer(data));
    EXPECT_FALSE(w);
    EXPECT_EQ(w.n, 2u * 16384) << "only records that went below whole count";
    counted->budget = SIZE_MAX;
    auto again = co_await client->Write(asio::buffer("x", 1));
    EXPECT_FALSE(again);
    EXPECT_EQ(again.n, 0u);

    std::string got;
    std::vector<char> buf(data.size());
    while (got.size() < w.n) {
      auto n = co_await server->Read(asio::buffer(buf));
      CO_ASSERT_TRUE(n);
      got.append(buf.data(), *n);
    }
    EXPECT_EQ(got, data.substr(0, w.n));
  });
}

}  // namespace
}  // namespace mv
