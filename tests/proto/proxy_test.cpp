#include "base/base64.hpp"
#include "base/chan.hpp"
#include "base/log.hpp"
#include "model/error_status.hpp"
#include "net/tcp.hpp"
#include "proto/proxy_handshake.hpp"
#include "proto/proxy_order.hpp"
#include "proto/proxy_shadowsocks.hpp"
#include "proto/proxy_tunnel.hpp"
#include "proto/shadow_cipher.hpp"
#include "support/certs.hpp"
#include "support/loopback.hpp"
#include "support/mem_conn.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace mv {
namespace {

using namespace std::chrono_literals;

// Leaves are signed by the CAs above them, so the order of the members matters. Two leaves are
// wrong in one respect each: `foreignLeaf` has the right address but another CA, `misnamedLeaf`
// the right CA but another name.
struct Certs {
  mvtest::KeyPair ca = mvtest::MakeCa("Proxy CA");
  mvtest::KeyPair leaf = mvtest::MakeLeaf(ca, {"proxy.moravel.test", "127.0.0.1"});
  mvtest::KeyPair otherCa = mvtest::MakeCa("Other CA");
  mvtest::KeyPair foreignLeaf = mvtest::MakeLeaf(otherCa, {"127.0.0.1"});
  mvtest::KeyPair misnamedLeaf = mvtest::MakeLeaf(ca, {"elsewhere.moravel.test"});
};

const Certs& TestCerts() {
  static const Certs c;
  return c;
}

// Byte i is i * 7 + 1, so a key starts 1, 8, 15 and is the same on every call. The proxy and the
// client can each make their own copy from the length alone.
std::vector<std::uint8_t> Key(std::size_t n) {
  std::vector<std::uint8_t> k(n);
  for (std::size_t i = 0; i < n; ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return k;
}

// `key` is the text that goes into the JSON argument, not raw bytes, so a test can pass one that
// does not decode.
ProxyInfo Shadowsocks(const std::string& addr, const std::string& cipher,
                      const std::string& key) {
  ProxyInfo p;
  p.Addr = addr;
  p.Type = "shadowsocks";
  p.Arg = EncodeJson(ProxyShadowsocksArg{key, cipher});
  return p;
}

ProxyExtraArg Extra() {
  auto extra = NewProxyExtraArg(TestCerts().ca.certPem);
  EXPECT_TRUE(extra);
  return *extra;
}

// What the proxy's side saw of one connection.
struct Seen {
  // Stays false when the handshake fails; the tests with bad certificates rely on that.
  bool tls = false;         // our TLS handshake completed inside the AEAD stream
  std::string request;      // the first bytes after it
  // Set in raw mode only, when the read fails. If the client sends bytes instead, it stays empty.
  std::optional<Error> end;  // how the raw connection ended when nothing was carried
};

// A proxy: TCP, then the AEAD stream of `cipher` with `key`, then TLS with `pair`; it
// answers "pong" to the first read. With `raw`, it only waits for the end of the connection.
struct TestProxy {
  std::shared_ptr<TcpListener> ln;
  std::shared_ptr<Chan<Seen>> seen;

  static TestProxy Start(Executor ex, std::string cipher, std::vector<std::uint8_t> key,
                         mvtest::KeyPair pair, bool raw = false) {
    auto ln = TcpListener::Listen(ex, "127.0.0.1:0");
    EXPECT_TRUE(ln);
    TestProxy p{*ln, std::make_shared<Chan<Seen>>(ex, 1)};
    // The task takes copies of what it needs, since it goes on after Start has returned. It serves
    // one connection and reports once.
    Spawn(ex, [ln = p.ln, seen = p.seen, cipher, key, pair, raw]() -> awaitable<void> {
      Seen s;
      auto tcp = co_await ln->Accept();
      CO_ASSERT_TRUE(tcp);
      // The deadline bounds the wait when the client leaves the connection open: `end` is then a
      // timeout rather than an EOF, and a test can tell the two apart.
      if (raw) {
        (*tcp)->SetReadDeadline(DeadlineIn(10s));
        std::array<char, 64> buf{};
        auto n = co_await (*tcp)->Read(asio::buffer(buf));
        if (!n) s.end = n.error();
      } else {
        auto c = shadow::PickCipher(cipher, key, "");
        CO_ASSERT_TRUE(c);
        auto ctx = NewTlsServerContext(pair.certPem, pair.keyPem);
        CO_ASSERT_TRUE(ctx);
        // The cipher stream wraps the TCP connection and TLS runs on top of it, the mirror image
        // of what the client has to build.
        ConnPtr stream = (*c)->StreamConn(*tcp);
        auto tls = co_await TlsServer(stream, *ctx);
        // A failed handshake is a result here, not a test failure: the record is still sent, with
        // `tls` false.
        if (tls) {
          s.tls = true;
          std::array<char, 64> buf{};
          auto n = co_await (*tls)->Read(asio::buffer(buf));
          if (n) {
            s.request.assign(buf.data(), *n);
            co_await (*tls)->Write(asio::buffer("pong", 4));
          }
        }
        stream->Close();
      }
      co_await seen->Send(std::move(s));
    });
    return p;
  }
  std::string addr(const std::string& host = "127.0.0.1") const {
    return host + ":" + std::to_string(ln->port());
  }
};

TEST(ConnectShadowsocks, TlsInsideTheAeadStreamVerifiedAgainstTheProxyRoots) {
  struct Case {
    const char* cipher;
    std::size_t keyLen;
  };
  // The length is the key size of the cipher, and the same spelling of the name is used at both
  // ends. Mixed case checks that names are accepted in either form.
  const Case cases[] = {{"aes-256-gcm", 32}, {"AES-128-GCM", 16},
                        {"chacha20-ietf-poly1305", 32}, {"DUMMY", 0}};
  for (const auto& c : cases) {
    mvtest::Run([&c](Executor ex) -> awaitable<void> {
      auto proxy = TestProxy::Start(ex, c.cipher, Key(c.keyLen), TestCerts().leaf);
      auto info = Shadowsocks(proxy.addr(), c.cipher, kBase64Url.Encode(Key(c.keyLen)));
      const auto extra = Extra();
      auto conn = co_await connectShadowsocks(5s, info, extra);
      CO_ASSERT_TRUE(conn);
      // The client speaks first, since the proxy answers only after its first read; the other way
      // round both ends would wait.
      EXPECT_TRUE(co_await (*conn)->Write(asio::buffer("ping", 4)));
      std::array<char, 8> buf{};
      auto n = co_await (*conn)->Read(asio::buffer(buf));
      CO_ASSERT_TRUE(n);
      EXPECT_EQ(std::string(buf.data(), *n), "pong") << c.cipher;
      auto seen = co_await proxy.seen->Recv();
      CO_ASSERT_TRUE(seen);
      EXPECT_TRUE(seen->tls);
      // The proxy reads this from its TLS connection, so the bytes passed through both layers.
      EXPECT_EQ(seen->request, "ping");
      (*conn)->Close();
    });
  }
}

// Cipher and key are right in both cases, which leaves the certificate as the only cause of
// failure. The expected reasons are parts of the TLS library's messages, so a refusal for some
// other cause does not pass.
TEST(ConnectShadowsocks, RefusesProxiesItCannotVerify) {
  struct Case {
    const char* what;
    mvtest::KeyPair pair;
    const char* reason;
  };
  const Case cases[] = {
      {"certificate from another CA", TestCerts().foreignLeaf, "unable to get local issuer"},
      {"certificate for another name", TestCerts().misnamedLeaf, "address mismatch"},
  };
  for (const auto& c : cases) {
    mvtest::Run([&c](Executor ex) -> awaitable<void> {
      auto proxy = TestProxy::Start(ex, "aes-256-gcm", Key(32), c.pair);
      auto info = Shadowsocks(proxy.addr(), "aes-256-gcm", kBase64Url.Encode(Key(32)));
      const auto extra = Extra();
      auto conn = co_await connectShadowsocks(5s, info, extra);
      CO_ASSERT_FALSE(conn);
      EXPECT_NE(conn.error().message.find(c.reason), std::string::npos)
          << c.what << ": " << conn.error().message;
      auto seen = co_await proxy.seen->Recv();
      CO_ASSERT_TRUE(seen);
      // The client checks the certificate before it completes its part of the handshake, so its
      // refusal makes the proxy's handshake fail as well.
      EXPECT_FALSE(seen->tls) << c.what;
    });
  }
}

// The proxy in raw mode accepts and then only waits, so the test can see whether the failed call
// closed the TCP connection it had opened.
TEST(ConnectShadowsocks, KeyErrorsCloseTheConnection) {
  const std::string key16 = kBase64Url.Encode(Key(16));
  std::string badAt20 = kBase64Url.Encode(Key(32));
  badAt20[20] = '+';  // not in the URL-safe alphabet: 15 bytes decode before it
  struct Case {
    std::string cipher, key, error;
  };
  const std::vector<Case> cases = {
      {"aes-256-gcm", key16, "key size error: need 32 bytes"},
      {"aes-256-gcm", badAt20, "key size error: need 32 bytes"},
      {"chacha20-ietf-poly1305", "", "key size error: need 32 bytes"},
      {"rc4-md5", kBase64Url.Encode(Key(16)), "cipher not supported"},
  };
  for (const auto& c : cases) {
    mvtest::Run([&c](Executor ex) -> awaitable<void> {
      // The key and certificate may be empty because the raw branch uses neither.
      auto proxy = TestProxy::Start(ex, c.cipher, {}, {}, /*raw=*/true);
      const auto info = Shadowsocks(proxy.addr(), c.cipher, c.key);
      const auto extra = Extra();
      auto conn = co_await connectShadowsocks(5s, info, extra);
      CO_ASSERT_FALSE(conn);
      // Only the start of the message is compared, so the dialer may add details after it.
      EXPECT_EQ(conn.error().message.substr(0, c.error.size()), c.error) << conn.error().message;
      auto seen = co_await proxy.seen->Recv();
      // `end` is set only if the proxy's read failed, so this also shows that the client sent
      // nothing before giving up.
      CO_ASSERT_TRUE(seen && seen->end);
      // A connection left open would end in the proxy's read deadline, which is a timeout and not
      // an EOF.
      EXPECT_EQ(seen->end->kind, ErrorKind::eof) << seen->end->message;
    });
  }
}

TEST(ConnectShadowsocks, BadArgumentsAndUnreachableProxies) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    ProxyInfo bad;
    bad.Type = "shadowsocks";
    bad.Addr = "127.0.0.1:1";
    bad.Arg = "{not json";
    const auto extra = Extra();
    auto conn = co_await connectShadowsocks(5s, bad, extra);
    CO_ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().message.find("invalid"), std::string::npos) << conn.error().message;

    // Listening and closing again yields an address that was just free, so a dial to it should be
    // refused at once rather than time out.
    auto ln = TcpListener::Listen(ex, "127.0.0.1:0");
    CO_ASSERT_TRUE(ln);
    const std::string closedAddr = (*ln)->LocalAddr().address;
    (*ln)->Close();
    const auto unreachable = Shadowsocks(closedAddr, "aes-256-gcm", "");
    conn = co_await connectShadowsocks(5s, unreachable, extra);
    CO_ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().kind, ErrorKind::refused) << conn.error().message;
  });
}

TEST(ProxyHandshake, SendsLengthThenCookieInTwoWrites) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    const Cookie cookie{"user_c", "0123456789ab"};
    const std::string json = cookie.String();
    // The expected bytes and write sizes below are written out for this length: 40 is 0x28.
    CO_ASSERT_TRUE(json.size() == 40);
    // The answer is a two-byte status, high byte first: 0x00C8 is 200, which means accepted.
    auto conn = mvtest::MemConn::Make(ex, mvtest::Bytes(0x00, 0xC8));
    auto got = co_await CreateDataTunnel(conn, cookie);
    CO_ASSERT_TRUE(got);
    // The handshake hands back the very connection it was given, not a wrapper around it.
    EXPECT_EQ(got->get(), conn.get());
    EXPECT_EQ(conn->written, mvtest::Bytes(0x00, 0x28) + json);
    EXPECT_EQ(conn->writes, (std::vector<std::size_t>{2, 40}));
    EXPECT_EQ(conn->rest(), "");  // exactly two bytes read: the multiplexer starts after them
    EXPECT_FALSE(conn->closed());
  });
}

TEST(ProxyHandshake, FailuresCarryTheirCause) {
  struct Case {
    std::string answer;
    std::size_t writeBudget;
    ErrorKind kind;
    int status;
    std::string message;
  };
  // The answers are statuses, high byte first: 0x01CC is 460, 0x01CD is 461 and 0x01F4 is 500,
  // which has no text of its own. No answer at all is a plain EOF, while one byte of the two is an
  // unexpected one. A write budget of 1 does not cover the two-byte length; 10 covers the length
  // but not the cookie.
  const std::vector<Case> cases = {
      {mvtest::Bytes(0x01, 0xCC), SIZE_MAX, ErrorKind::status, 460, "Invalid Cookie"},
      {mvtest::Bytes(0x01, 0xCD), SIZE_MAX, ErrorKind::status, 461, "Expired Cookie"},
      {mvtest::Bytes(0x01, 0xF4), SIZE_MAX, ErrorKind::status, 500, "status: 500"},
      {"", SIZE_MAX, ErrorKind::eof, 0, "EOF"},
      {mvtest::Bytes(0x00), SIZE_MAX, ErrorKind::eof, 0, "unexpected EOF"},
      {mvtest::Bytes(0x00, 0xC8), 1, ErrorKind::other, 0, "write: broken pipe"},
      {mvtest::Bytes(0x00, 0xC8), 10, ErrorKind::other, 0, "write: broken pipe"},
  };
  for (const auto& c : cases) {
    mvtest::Run([&c](Executor ex) -> awaitable<void> {
      auto conn = mvtest::MemConn::Make(ex, c.answer);
      conn->writeBudget = c.writeBudget;
      const Cookie cookie{"device_c", "v"};
      auto got = co_await CreateDataTunnel(conn, cookie);
      CO_ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, c.kind) << c.message;
      EXPECT_EQ(got.error().status, c.status);
      EXPECT_EQ(got.error().message, c.message);
      EXPECT_FALSE(conn->closed());  // closing is the caller's
    });
  }
}

// The length has to fit in two bytes, at most 65535. Cut to 16 bits, the length of this cookie
// would announce far fewer bytes than follow, and the peer would take the rest for something else.
TEST(ProxyHandshake, RefusesACookieItCannotFrame) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto conn = mvtest::MemConn::Make(ex, mvtest::Bytes(0x00, 0xC8));
    const Cookie cookie{"user_c", std::string(70000, 'x')};
    auto got = co_await ClientInitializeData(conn, cookie);
    CO_ASSERT_FALSE(got);
    // Not even the length may go out: the check comes before the first write.
    EXPECT_EQ(conn->written, "");
  });
}

TEST(SortByType, NonMeekFirstEachGroupInServerOrder) {
  auto make = [](std::string addr, std::string type) {
    ProxyInfo p;
    p.Addr = std::move(addr);
    p.Type = std::move(type);
    return p;
  };
  // E is spelled "Meek", which is not the type "meek", so it sorts with A and C. Within each group
  // the given order must survive, hence ACE and then BDF.
  std::vector<ProxyInfo> list = {make("A", "shadowsocks"), make("B", "meek"),
                                 make("C", "shadowsocks"), make("D", "meek"),
                                 make("E", "Meek"),        make("F", "meek")};
  SortByType(list);
  std::string order;
  for (const auto& p : list) order += p.Addr;
  EXPECT_EQ(order, "ACEBDF");
}

// The local success reply: the bound address is unknown here.
const std::string kLocalSuccess = mvtest::Bytes(5, 0, 0, 1, 0, 0, 0, 0, 0, 0);

// The client is answered and its bytes reach the far end while the far end has not yet
// replied; the far reply, when it comes, is consumed and only what follows reaches the client.
TEST(TunnelTcp, AnswersAtOnceAndRelaysBeforeTheFarReply) {
  mvtest::Run([](Executor) -> awaitable<void> {
    auto [app, local] = co_await mvtest::TcpPair();
    auto [tunnel, remote] = co_await mvtest::TcpPair();
    SocksRequest req{kSocksCmdConnect, kSocksAtypDomain, "example.com", 443};
    auto ex = co_await CurrentExecutor();
    auto done = std::make_shared<Chan<int>>(ex, 1);
    Spawn(ex, [req, local = local, tunnel = tunnel, done]() -> awaitable<void> {
      co_await TunnelTCP(req, local, tunnel, 5s);
      co_await done->Send(1);
    });

    app->SetReadDeadline(DeadlineIn(5s));
    std::string answer(kLocalSuccess.size(), '\0');
    CO_ASSERT_TRUE(co_await ReadFull(*app, asio::buffer(answer)));
    EXPECT_EQ(answer, kLocalSuccess);
    CO_ASSERT_TRUE(co_await app->Write(asio::buffer("upstream", 8)));

    const std::string wantUp =
        mvtest::Bytes(5, 1, 0, 3, 11) + "example.com" + mvtest::Bytes(0x01, 0xBB) + "upstream";
    std::string got(wantUp.size(), '\0');
    remote->SetReadDeadline(DeadlineIn(5s));
    CO_ASSERT_TRUE(co_await ReadFull(*remote, asio::buffer(got)));
    EXPECT_EQ(got, wantUp);

    const std::string reply = mvtest::Bytes(5, 0, 0, 1, 10, 0, 0, 1, 0x1F, 0x90) + "hello";
    CO_ASSERT_TRUE(co_await remote->Write(asio::buffer(reply)));
    std::string seen(5, '\0');
    CO_ASSERT_TRUE(co_await ReadFull(*app, asio::buffer(seen)));
    EXPECT_EQ(seen, "hello");

    remote->Close();
    co_await done->Recv();
    std::array<char, 4> buf{};
    auto end = co_await app->Read(asio::buffer(buf));
    EXPECT_FALSE(end);
    app->Close();
  });
}

// What the application sends at once travels in the stream's first write, with the request.
TEST(TunnelTcp, TheRequestAndTheApplicationsFirstBytesGoInOneWrite) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto local = mvtest::MemConn::Make(ex, "GET / HTTP/1.1\r\n\r\n");
    auto tunnel = mvtest::MemConn::Make(ex, mvtest::Bytes(5, 0, 0, 1, 0, 0, 0, 0, 0, 0));
    const SocksRequest req{kSocksCmdConnect, kSocksAtypDomain, "example.com", 80};
    co_await TunnelTCP(req, local, tunnel, 5s);
    const std::string want = mvtest::Bytes(5, 1, 0, 3, 11) + "example.com" + mvtest::Bytes(0, 80) +
                             "GET / HTTP/1.1\r\n\r\n";
    CO_ASSERT_FALSE(tunnel->writes.empty());
    EXPECT_EQ(tunnel->writes.front(), want.size());
    EXPECT_EQ(tunnel->written, want);
    EXPECT_TRUE(local->written.starts_with(kLocalSuccess));
  });
}

// An application whose server speaks first sends nothing: after the wait the request goes
// alone, and the server's first words reach the application.
TEST(TunnelTcp, ASilentApplicationsRequestGoesAloneAfterTheWait) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto [app, local] = co_await mvtest::TcpPair();
    auto [tunnel, remote] = co_await mvtest::TcpPair();
    const SocksRequest req{kSocksCmdConnect, kSocksAtypDomain, "mail.example", 25};
    auto done = std::make_shared<Chan<int>>(ex, 1);
    Spawn(ex, [req, local = local, tunnel = tunnel, done]() -> awaitable<void> {
      co_await TunnelTCP(req, local, tunnel, 5s, 1ms);
      co_await done->Send(1);
    });
    const std::string wantRequest = mvtest::Bytes(5, 1, 0, 3, 12) + "mail.example" + mvtest::Bytes(0, 25);
    std::string got(wantRequest.size(), '\0');
    remote->SetReadDeadline(DeadlineIn(5s));
    CO_ASSERT_TRUE(co_await ReadFull(*remote, asio::buffer(got)));
    EXPECT_EQ(got, wantRequest);
    const std::string banner = "220 mail.example ready\r\n";
    CO_ASSERT_TRUE(co_await remote->Write(asio::buffer(mvtest::Bytes(5, 0, 0, 1, 0, 0, 0, 0, 0, 0) + banner)));
    std::string seen(kLocalSuccess.size() + banner.size(), '\0');
    app->SetReadDeadline(DeadlineIn(5s));
    CO_ASSERT_TRUE(co_await ReadFull(*app, asio::buffer(seen)));
    EXPECT_EQ(seen, kLocalSuccess + banner);
    remote->Close();
    co_await done->Recv();
    app->Close();
  });
}

// A command other than CONNECT waits for the far end: its reply names what only the far end
// knows, so the client gets it unchanged and no reply of ours.
TEST(TunnelTcp, AnotherCommandGetsTheFarReplyUnchanged) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto [app, local] = co_await mvtest::TcpPair();
    auto [tunnel, remote] = co_await mvtest::TcpPair();
    const SocksRequest req{3, kSocksAtypIPv4, "0.0.0.0", 0};  // UDP ASSOCIATE
    auto done = std::make_shared<Chan<int>>(ex, 1);
    Spawn(ex, [req, local = local, tunnel = tunnel, done]() -> awaitable<void> {
      co_await TunnelTCP(req, local, tunnel, 5s);
      co_await done->Send(1);
    });

    const std::string wantRequest = mvtest::Bytes(5, 3, 0, 1, 0, 0, 0, 0, 0, 0);
    std::string got(wantRequest.size(), '\0');
    remote->SetReadDeadline(DeadlineIn(5s));
    CO_ASSERT_TRUE(co_await ReadFull(*remote, asio::buffer(got)));
    EXPECT_EQ(got, wantRequest);
    const std::string reply = mvtest::Bytes(5, 0, 0, 1, 10, 0, 0, 1, 0x1F, 0x90);
    CO_ASSERT_TRUE(co_await remote->Write(asio::buffer(reply)));
    std::string seen(reply.size(), '\0');
    app->SetReadDeadline(DeadlineIn(5s));
    CO_ASSERT_TRUE(co_await ReadFull(*app, asio::buffer(seen)));
    EXPECT_EQ(seen, reply);

    remote->Close();
    co_await done->Recv();
    app->Close();
  });
}

// A far end that refuses, or ends before a whole reply, closes the answered client with
// nothing more relayed, and the reason is logged.
TEST(TunnelTcp, AFarRefusalOrAMissingReplyClosesTheClientAndIsLogged) {
  struct Case {
    std::string sent;  // what the far end sends before it closes
    std::string logged;
  };
  const std::vector<Case> cases = {
      {mvtest::Bytes(5, 5, 0, 1, 0, 0, 0, 0, 0, 0) + "junk",
       "remote proxy refused example.com:443: reply 5"},
      {mvtest::Bytes(5, 0, 0), "no reply through tunnel for example.com:443: unexpected EOF"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    mvtest::Run([&c](Executor ex) -> awaitable<void> {
      auto [app, local] = co_await mvtest::TcpPair();
      auto [tunnel, remote] = co_await mvtest::TcpPair();
      const SocksRequest req{kSocksCmdConnect, kSocksAtypDomain, "example.com", 443};
      auto done = std::make_shared<Chan<int>>(ex, 1);
      Spawn(ex, [req, local = local, tunnel = tunnel, done]() -> awaitable<void> {
        co_await TunnelTCP(req, local, tunnel, 5s);
        co_await done->Send(1);
      });
      app->SetReadDeadline(DeadlineIn(5s));
      std::string answer(kLocalSuccess.size(), '\0');
      CO_ASSERT_TRUE(co_await ReadFull(*app, asio::buffer(answer)));
      EXPECT_EQ(answer, kLocalSuccess);

      // The request read first, so closing sends an end of stream and no reset.
      std::string request(18, '\0');
      remote->SetReadDeadline(DeadlineIn(5s));
      CO_ASSERT_TRUE(co_await ReadFull(*remote, asio::buffer(request)));
      CO_ASSERT_TRUE(co_await remote->Write(asio::buffer(c.sent)));
      if (c.sent.size() < 10) remote->Close();
      std::string rest;
      std::array<char, 64> buf{};
      for (;;) {
        auto n = co_await app->Read(asio::buffer(buf));
        if (!n) {
          EXPECT_FALSE(n.error().Is(ErrorKind::timeout)) << n.error().message;
          break;
        }
        rest.append(buf.data(), *n);
      }
      EXPECT_EQ(rest, "");
      co_await done->Recv();
      app->Close();
      remote->Close();
    });
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.logged}) << c.logged;
  }
}

TEST(TunnelTcp, AFailedRequestWriteIsLoggedAndClosesBoth) {
  LogCapture log;
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto local = mvtest::MemConn::Make(ex, "GET /");
    auto tunnel = mvtest::MemConn::Make(ex);
    tunnel->writeBudget = 0;
    const SocksRequest req{kSocksCmdConnect, kSocksAtypDomain, "example.com", 80};
    co_await TunnelTCP(req, local, tunnel, 300s);
    EXPECT_TRUE(local->closed());
    EXPECT_TRUE(tunnel->closed());
    EXPECT_NE(tunnel->writeDeadline, TimePoint{});
  });
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "fail to write Request through tunnel: write: broken pipe",
                             "timeout: 5m0s"}));
}

}  // namespace
}  // namespace mv
