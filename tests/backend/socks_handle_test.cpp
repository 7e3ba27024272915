// The SOCKS request router: which hosts go through the tunnel, and the direct relay as a
// SOCKS client meets it on a real loopback listener.
#include "backend/socks_handle.hpp"

#include "base/log.hpp"
#include "base/task_group.hpp"
#include "net/tcp.hpp"
#include "proto/socks5_server.hpp"
#include "backend/socks_client.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mv {
namespace {

using namespace std::chrono_literals;
using mvtest::Greeted;
using mvtest::ReadAll;
using namespace std::string_literals;

std::shared_ptr<clientSocksHandler> Handler(const Executor& ex, bool proxyAll,
                                            std::initializer_list<const char*> names) {
  auto set = std::make_shared<DomainSet>();
  for (const char* n : names) set->insert(n);
  return std::make_shared<clientSocksHandler>(ex, proxyAll, set, nullptr,
                                              std::make_shared<statusBoard>());
}

TEST(NeedTunnel, MatchesWholeLabelSuffixesWithoutRegardToCase) {
  asio::io_context ctx;
  auto h = Handler(ctx.get_executor(), false, {"alpha.beta", "10.0.0", "fe80::1", "tld"});
  const struct {
    const char* host;
    bool tunnel;
  } cases[] = {
      {"alpha.beta", true},        {"Mail.ALPHA.Beta", true},  {"x.y.alpha.beta", true},
      {"alpha.beta.", true},       {"xalpha.beta", false},     {"alpha.beta.gamma", false},
      {"beta", false},             {"", false},                {"192.10.0.0", true},
      {"10.0.0.1", false},         {"fe80::1", true},          {"anything.tld", true},
      {"tld.example", false},      {".alpha.beta", true},
  };
  for (const auto& c : cases) EXPECT_EQ(h->needTunnel(c.host), c.tunnel) << c.host;
}

TEST(NeedTunnel, ProxyAllAndAnAbsentListDecideAlone) {
  asio::io_context ctx;
  auto all = Handler(ctx.get_executor(), true, {});
  EXPECT_TRUE(all->needTunnel("93.184.216.34"));
  EXPECT_TRUE(all->needTunnel("unlisted.example"));
  all->proxyAll = false;
  EXPECT_FALSE(all->needTunnel("unlisted.example"));
  clientSocksHandler none(ctx.get_executor(), false, nullptr, nullptr, std::make_shared<statusBoard>());
  EXPECT_FALSE(none.needTunnel("alpha.beta"));
}

TEST(DirectConnect, RelaysBothWaysAfterASuccessReplyWithTheOutboundAddress) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto origin = TcpListener::Listen(ex, "127.0.0.1:0");
    auto front = TcpListener::Listen(ex, "127.0.0.1:0");
    CO_ASSERT_TRUE(origin && front);
    auto server = socks5::NewServer(ex, "", 5s, Handler(ex, false, {"listed.example"}));
    TaskGroup tasks(ex);  // joined before the loop goes
    tasks.Spawn([server, l = *front]() -> awaitable<void> { co_await server->Serve(l); });
    tasks.Spawn([o = *origin]() -> awaitable<void> {
      auto c = co_await o->Accept();
      if (!c) co_return;
      char buf[5];
      if (co_await ReadFull(**c, asio::buffer(buf))) co_await (*c)->Write(asio::buffer("pong!", 5));
      (*c)->Close();
    });

    auto c = co_await Greeted((*front)->LocalAddr().String());
    CO_ASSERT_TRUE(c);
    const auto port = static_cast<std::uint16_t>(std::stoi(
        (*origin)->LocalAddr().String().substr((*origin)->LocalAddr().String().rfind(':') + 1)));
    const unsigned char req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(port >> 8),
                                 static_cast<unsigned char>(port & 0xff)};
    co_await c->Write(asio::buffer(req));
    co_await c->Write(asio::buffer("ping!", 5));
    const std::string got = co_await ReadAll(c);
    // Reply: success, IPv4, the outbound connection's local address, then the relayed bytes.
    CO_ASSERT_TRUE(got.size() == 10 + 5);
    EXPECT_EQ(got.substr(0, 4), std::string("\x05\x00\x00\x01", 4));
    EXPECT_EQ(got.substr(4, 4), std::string("\x7f\x00\x00\x01", 4));
    EXPECT_EQ(got.substr(10), "pong!");
    (*front)->Close();
    (*origin)->Close();
    co_await tasks.Wait();  // the server ends once its listener is closed
  });
}

TEST(DirectConnect, ARefusedDestinationClosesTheClientWithoutAnyReply) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto closed = TcpListener::Listen(ex, "127.0.0.1:0");
    auto front = TcpListener::Listen(ex, "127.0.0.1:0");
    CO_ASSERT_TRUE(closed && front);
    const std::string dead = (*closed)->LocalAddr().String();
    (*closed)->Close();  // nobody listens there any more
    auto server = socks5::NewServer(ex, "", 5s, Handler(ex, false, {}));
    TaskGroup tasks(ex);
    tasks.Spawn([server, l = *front]() -> awaitable<void> { co_await server->Serve(l); });

    auto c = co_await Greeted((*front)->LocalAddr().String());
    CO_ASSERT_TRUE(c);
    const auto port = static_cast<std::uint16_t>(std::stoi(dead.substr(dead.rfind(':') + 1)));
    const unsigned char req[] = {5, 1, 0, 3, 9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't',
                                 static_cast<unsigned char>(port >> 8),
                                 static_cast<unsigned char>(port & 0xff)};
    co_await c->Write(asio::buffer(req));
    EXPECT_EQ(co_await ReadAll(c), "");
    (*front)->Close();
    co_await tasks.Wait();
  });
}

std::uint16_t PortOf(const std::shared_ptr<TcpListener>& l) {
  const std::string a = l->LocalAddr().String();
  return static_cast<std::uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
}

std::string Request(std::uint8_t cmd, std::uint8_t atyp, const std::string& addr, std::uint16_t port) {
  std::string r = {5, static_cast<char>(cmd), 0, static_cast<char>(atyp)};
  if (atyp == kSocksAtypDomain) r += static_cast<char>(addr.size());
  r += addr;
  r += static_cast<char>(port >> 8);
  r += static_cast<char>(port & 0xff);
  return r;
}

// A reply without a bound address, as a refusal carries.
std::string Refusal(std::uint8_t rep) {
  return std::string{5, static_cast<char>(rep), 0, 1} + std::string(6, '\0');
}

// What the direct route cannot serve is refused with its reply code and closed, although a
// server listens where the request points (an empty name would reach localhost); an empty
// name is refused on the tunnelled route too, while other commands there are the service's
// to answer.
TEST(ServeSocks, RequestsTheRouteCannotServeGetTheirReplyCodeAndAClose) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto origin = TcpListener::Listen(ex, "127.0.0.1:0");
    CO_ASSERT_TRUE(origin);
    TaskGroup tasks(ex);
    auto accepted = std::make_shared<int>(0);
    tasks.Spawn([o = *origin, accepted]() -> awaitable<void> {
      for (;;) {
        auto c = co_await o->Accept();
        if (!c) co_return;
        ++*accepted;
        (*c)->Close();
      }
    });
    const std::uint16_t port = PortOf(*origin);
    const std::string loopback("\x7f\x00\x00\x01", 4);
    struct Case {
      std::string what;
      bool proxyAll;
      std::string request;
      std::string answer;  // everything the client reads before the close
    };
    const std::vector<Case> cases = {
        {"BIND", false, Request(2, kSocksAtypIPv4, loopback, port), Refusal(7)},
        {"UDP ASSOCIATE", false, Request(3, kSocksAtypIPv4, loopback, port), Refusal(7)},
        {"unknown command 9", false, Request(9, kSocksAtypDomain, "localhost", port), Refusal(7)},
        {"empty name", false, Request(1, kSocksAtypDomain, "", port), Refusal(4)},
        {"empty name with an unknown command", false, Request(9, kSocksAtypDomain, "", port), Refusal(4)},
        {"name cut by a NUL", false, Request(1, kSocksAtypDomain, "localhost\0.example"s, port), Refusal(4)},
        {"empty name through the tunnel", true, Request(1, kSocksAtypDomain, "", port), Refusal(4)},
        // The handler has quit, so the tunnelled request is closed without a local answer.
        {"BIND through the tunnel", true, Request(2, kSocksAtypIPv4, loopback, port), ""},
    };
    for (const auto& tc : cases) {
      auto front = TcpListener::Listen(ex, "127.0.0.1:0");
      CO_ASSERT_TRUE(front);
      auto handler = Handler(ex, tc.proxyAll, {});
      handler->Quit();  // no dispatcher: a tunnelled request finds the handler gone
      auto server = socks5::NewServer(ex, "", 5s, handler);
      tasks.Spawn([server, l = *front]() -> awaitable<void> { co_await server->Serve(l); });
      auto c = co_await Greeted((*front)->LocalAddr().String());
      CO_ASSERT_TRUE(c);
      c->SetDeadline(DeadlineIn(10s));
      co_await c->Write(asio::buffer(tc.request));
      EXPECT_EQ(co_await ReadAll(c), tc.answer) << tc.what;
      (*front)->Close();
    }
    EXPECT_EQ(*accepted, 0) << "a refused request was dialled";
    (*origin)->Close();
    co_await tasks.Wait();
  });
}

// A local client chooses the destination name, so one with control characters must not
// start a log line of its own: such a name (and the dial error that repeats it) is logged
// quoted, any other exactly as it came.
TEST(DirectConnect, NamesWithControlCharactersAreLoggedQuoted) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto closed = TcpListener::Listen(ex, "127.0.0.1:0");
    auto front = TcpListener::Listen(ex, "127.0.0.1:0");
    CO_ASSERT_TRUE(closed && front);
    const std::uint16_t port = PortOf(*closed);
    (*closed)->Close();  // nobody listens there: every dial fails
    auto server = socks5::NewServer(ex, "", 5s, Handler(ex, false, {}));
    TaskGroup tasks(ex);
    tasks.Spawn([server, l = *front]() -> awaitable<void> { co_await server->Serve(l); });
    const std::string p = std::to_string(port);
    const struct {
      std::string host;
      std::string shown;  // the target as the log shows it
    } cases[] = {
        {"localhost", "localhost:" + p},
        {"evil\n2024/01/01 00:00:00 forged line", "\"[evil\\n2024/01/01 00:00:00 forged line]:" + p + "\""},
        {"cr\rtab\tdel\x7f", "\"cr\\rtab\\tdel\\x7f:" + p + "\""},
        {"esc\x1b[2Jname", "\"esc\\x1b[2Jname:" + p + "\""},
        {"quote\"back\\slash", "quote\"back\\slash:" + p},
    };
    for (const auto& tc : cases) {
      LogCapture log;
      auto c = co_await Greeted((*front)->LocalAddr().String());
      CO_ASSERT_TRUE(c);
      c->SetDeadline(DeadlineIn(10s));
      co_await c->Write(asio::buffer(mvtest::ConnectRequest(tc.host, port)));
      EXPECT_EQ(co_await ReadAll(c), "");
      const auto lines = log.lines();
      CO_ASSERT_TRUE(lines.size() >= 2);
      EXPECT_EQ(lines[0], "direct connect: " + tc.shown);
      const std::string failed = "error in direct connection to remote target " + tc.shown + ": ";
      EXPECT_EQ(lines[1].substr(0, failed.size()), failed) << lines[1];
      for (const auto& line : lines)
        for (unsigned char ch : line) EXPECT_FALSE(ch < 0x20 || ch == 0x7f) << line;
    }
    (*front)->Close();
    co_await tasks.Wait();
  });
}


// A client that connects and does not finish its greeting and request within the limit is
// closed, however it spreads its bytes: each step on its own has a far longer budget.
TEST(SocksNegotiation, AClientThatDoesNotFinishInTimeIsClosed) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto front = TcpListener::Listen(ex, "127.0.0.1:0");
    CO_ASSERT_TRUE(front);
    auto server = socks5::NewServer(ex, "", 1min, Handler(ex, false, {}), nullptr, {}, 100ms);
    TaskGroup tasks(ex);
    tasks.Spawn([server, l = *front]() -> awaitable<void> { co_await server->Serve(l); });

    const std::string greeting("\x05\x01\x00", 3);
    const std::string request("\x05\x01\x00\x03\x09localhost\x00\x50", 16);
    struct Case {
      std::string what;
      std::vector<std::string> pieces;  // sent 30 ms apart
      std::string answer;               // what the client reads before the close
    };
    std::vector<std::string> drip{greeting};
    for (std::size_t i = 0; i + 1 < request.size(); ++i) drip.push_back(request.substr(i, 1));
    const std::vector<Case> cases = {
        {"silent", {}, ""},
        {"half a greeting", {greeting.substr(0, 1)}, ""},
        {"a greeting and no request", {greeting}, std::string("\x05\x00", 2)},
        {"half a request", {greeting, request.substr(0, 5)}, std::string("\x05\x00", 2)},
        {"a request dripped byte by byte", drip, std::string("\x05\x00", 2)},
    };
    for (const auto& tc : cases) {
      auto dialed = co_await DialTcp((*front)->LocalAddr().String());
      CO_ASSERT_TRUE(dialed);
      auto c = *dialed;
      c->SetReadDeadline(DeadlineIn(20s));  // a guard against a hang, not a time limit
      std::string got;
      char buf[64];
      for (const auto& piece : tc.pieces) {
        // A write fails once the server has closed; what counts is that it closed.
        if ((co_await c->Write(asio::buffer(piece))).err) break;
        if (piece == greeting && co_await ReadFull(*c, asio::buffer(buf, 2))) got.append(buf, 2);
        co_await Sleep(30ms);
      }
      Result<std::size_t> n = std::size_t{0};
      while ((n = co_await c->Read(asio::buffer(buf)))) got.append(buf, *n);
      EXPECT_FALSE(n.error().IsTimeout()) << tc.what << ": still open";
      EXPECT_EQ(got, tc.answer) << tc.what;
      c->Close();
    }
    (*front)->Close();
    co_await tasks.Wait();
  });
}

// Reads until the connection ends; how it ended.
awaitable<Error> ReadToTheEnd(std::shared_ptr<TcpConn> c) {
  char buf[4096];
  for (;;) {
    auto r = co_await c->Read(asio::buffer(buf));
    if (!r) co_return r.error();
  }
}

// The SOCKS listener meets hostile and broken clients: each connection ends (with a refusal
// or a close, never a hang), and the next client is served.
TEST(ServeSocks, HostileClientsAreClosedAndTheNextClientIsServed) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto origin = TcpListener::Listen(ex, "127.0.0.1:0");
    auto front = TcpListener::Listen(ex, "127.0.0.1:0");
    CO_ASSERT_TRUE(origin && front);
    auto server = socks5::NewServer(ex, "", 5s, Handler(ex, false, {}));
    TaskGroup tasks(ex);
    tasks.Spawn([server, l = *front]() -> awaitable<void> { co_await server->Serve(l); });
    tasks.Spawn([o = *origin, &tasks]() -> awaitable<void> {
      for (;;) {
        auto c = co_await o->Accept();
        if (!c) co_return;
        tasks.Spawn([c = *c]() -> awaitable<void> {
          char buf[5];
          if (co_await ReadFull(*c, asio::buffer(buf))) co_await c->Write(asio::buffer("pong!", 5));
          c->Close();
        });
      }
    });
    const std::string addr = (*front)->LocalAddr().String();
    const std::uint16_t port = PortOf(*origin);
    const std::string hello("\x05\x01\x00", 3);
    std::string noise(1024, '\0');
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919 + 13) % 251);
    struct Case {
      std::string what;
      std::string bytes;
      bool halfClose;  // the client ends its side after the bytes
    };
    const std::vector<Case> cases = {
        {"nothing at all", "", true},
        {"an HTTP request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false},
        {"a SOCKS4 request", "\x04\x01\x00\x50\x7f\x00\x00\x01user\0"s, false},
        {"no methods", "\x05\x00"s, false},
        {"a greeting cut short", "\x05\x03\x00"s, true},
        // No-authentication is among them: the server then waits for a request that never comes.
        {"255 methods of noise", "\x05\xff"s + noise.substr(0, 255), true},
        {"a request of version 4", hello + Request(1, kSocksAtypIPv4, "\x7f\x00\x00\x01"s, port).replace(0, 1, "\x04"), false},
        {"an unknown address type", hello + "\x05\x01\x00\x09\x7f\x00\x00\x01\x00\x50"s, false},
        {"a name longer than what follows", hello + "\x05\x01\x00\x03\xc8" "abc"s, true},
        {"a request cut inside the port", hello + Request(1, kSocksAtypIPv4, "\x7f\x00\x00\x01"s, port).substr(0, 9), true},
        {"noise", noise, false},
        {"noise after a greeting", hello + noise, false},
    };
    for (const auto& tc : cases) {
      auto c = co_await DialTcp(addr, 2s);
      CO_ASSERT_TRUE(c);
      (*c)->SetDeadline(DeadlineIn(10s));
      co_await (*c)->Write(asio::buffer(tc.bytes));
      if (tc.halfClose) (*c)->CloseWrite();
      const Error end = co_await ReadToTheEnd(*c);
      EXPECT_FALSE(end.IsTimeout()) << tc.what << ": the server kept the connection open";
      (*c)->Close();

      auto good = co_await Greeted(addr);
      CO_ASSERT_TRUE(good);
      const std::string req = Request(1, kSocksAtypIPv4, "\x7f\x00\x00\x01"s, port);
      co_await good->Write(asio::buffer(req));
      co_await good->Write(asio::buffer("ping!", 5));
      const std::string got = co_await ReadAll(good);
      EXPECT_TRUE(got.size() == 15 && got.ends_with("pong!")) << tc.what << ": the next client got " << got.size()
                                                              << " bytes";
    }
    (*front)->Close();
    (*origin)->Close();
    co_await tasks.Wait();
  });
}

}  // namespace
}  // namespace mv
