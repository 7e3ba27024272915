#include "base/log.hpp"
#include "proto/pipe.hpp"
#include "proto/socks5_dialer.hpp"
#include "proto/socks5_server.hpp"
#include "proto/socks5_test_handlers.hpp"
#include "support/loopback.hpp"
#include "support/mem_conn.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace mv::socks5 {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace std::string_view_literals;
using mvtest::Bytes;
using mvtest::ConnectHandler;
using mvtest::RecordingHandler;

// Named, not a braced temporary in the co_await: GCC 12 destroys those twice.
const SocksDialer kDialer{5s};

// A server on a loopback listener of its own, serving on a task; `served` holds Serve's
// result once it has returned.
struct Running {
  std::shared_ptr<Server> server;
  std::shared_ptr<TcpListener> listener;
  std::shared_ptr<std::optional<Error>> served = std::make_shared<std::optional<Error>>();
  std::string addr() const { return listener->LocalAddr().String(); }
};

Running Start(Executor ex, std::shared_ptr<Handler> handler,
              std::shared_ptr<ServerAuthenticator> auth = nullptr) {
  auto ln = TcpListener::Listen(ex, "127.0.0.1:0");
  if (!ln) throw std::runtime_error(ln.error().message);
  Running r{NewServer(ex, "", 1min, std::move(handler), std::move(auth)), *ln};
  Spawn(ex, [r]() -> awaitable<void> { *r.served = co_await r.server->Serve(r.listener); });
  return r;
}

awaitable<std::string> ReadN(Conn& c, std::size_t n) {
  std::string s(n, '\0');
  auto r = co_await ReadFull(c, asio::buffer(s));
  if (!r) s = "error: " + r.error().message;
  co_return s;
}

TEST(Socks5Server, RelaysCONNECTForEveryAddressType) {
  struct Case {
    const char* host;
    std::uint8_t type;
  };
  const Case cases[] = {{"127.0.0.1", 1}, {"localhost", 3}, {"127.0.0.1", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    mvtest::Run([&](Executor ex) -> awaitable<void> {
      LogCapture log;
      auto echo = mvtest::StartEchoServer(ex);
      auto handler = std::make_shared<ConnectHandler>(false);
      auto s = Start(ex, handler, std::make_shared<AnonymousServerAuthenticator>());

      auto conn = co_await kDialer.Dial(s.addr());
      CO_ASSERT_TRUE(conn);
      EXPECT_EQ((*conn)->Timeout(), 5s);
      const SocksRequest req{kSocksCmdConnect, c.type, c.host, echo->port()};
      CO_ASSERT_TRUE(co_await WriteSocksRequest(**conn, req));
      auto rep = co_await ReadSocksReply(**conn);
      CO_ASSERT_TRUE(rep);
      EXPECT_EQ(rep->Rep, kSocksRepSucceeded);
      EXPECT_EQ(rep->HostType, kSocksAtypIPv4);
      EXPECT_EQ(rep->BndHost, "127.0.0.1");
      EXPECT_NE(rep->BndPort, 0);

      CO_ASSERT_TRUE(co_await (*conn)->Write(asio::buffer("ping"sv)));
      EXPECT_EQ(co_await ReadN(**conn, 4), "ping"s);
      (*conn)->Close();

      s.listener->Close();
      while (!*s.served) co_await Sleep(1ms);
      EXPECT_EQ(s.served->value().kind, ErrorKind::closed);
      EXPECT_EQ(handler->quits, 1);
      EXPECT_EQ(handler->requests, std::vector<SocksRequest>{req});
      EXPECT_EQ(log.lines(), std::vector<std::string>{"SOCKS server ends"});
      echo->Close();
    });
  }
}

// Hands the server one end of a new byte pipe and returns the other (kept in `given`).
awaitable<Result<ConnPtr>> GivePipeEnd(std::shared_ptr<Server> server, Executor ex,
                                       std::shared_ptr<std::vector<std::shared_ptr<BytePipeConn>>> given) {
  auto [ours, theirs] = NewBytePipe(ex, kBytePipeLimit);
  given->push_back(theirs);
  if (!co_await server->ServeConn(theirs)) co_return Fail(Error::Closed());
  co_return ConnPtr(ours);
}

// A connection handed over in the process (one end of a byte pipe) is served as an accepted
// one; once the server has ended it is refused and closed, as a closed listener refuses.
TEST(Socks5Server, ServesAGivenConnectionUntilItEnds) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    LogCapture log;
    auto echo = mvtest::StartEchoServer(ex);
    auto handler = std::make_shared<ConnectHandler>(false);
    auto s = Start(ex, handler, std::make_shared<AnonymousServerAuthenticator>());
    auto given = std::make_shared<std::vector<std::shared_ptr<BytePipeConn>>>();
    SocksDialer dialer{5s};
    dialer.Connect = [server = s.server, ex, given](std::string, Duration) {
      return GivePipeEnd(server, ex, given);
    };

    auto conn = co_await dialer.Dial("in process");
    CO_ASSERT_TRUE(conn);
    const SocksRequest req{kSocksCmdConnect, kSocksAtypIPv4, "127.0.0.1", echo->port()};
    CO_ASSERT_TRUE(co_await WriteSocksRequest(**conn, req));
    auto rep = co_await ReadSocksReply(**conn);
    CO_ASSERT_TRUE(rep);
    EXPECT_EQ(rep->Rep, kSocksRepSucceeded);
    CO_ASSERT_TRUE(co_await (*conn)->Write(asio::buffer("ping"sv)));
    EXPECT_EQ(co_await ReadN(**conn, 4), "ping"s);
    (*conn)->Close();

    s.listener->Close();
    while (!*s.served) co_await Sleep(1ms);
    auto late = co_await dialer.Dial("in process");
    EXPECT_FALSE(late);
    CO_ASSERT_TRUE(given->size() == 2u);
    std::array<char, 1> b{};
    auto r = co_await given->back()->Read(asio::buffer(b));
    EXPECT_FALSE(r) << "a connection the server did not take stays open";
    EXPECT_EQ(handler->requests, std::vector<SocksRequest>{req});
    echo->Close();
  });
}

TEST(Socks5Server, FailedNegotiationClosesSilentlyWithoutTheHandler) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    LogCapture log;
    auto handler = std::make_shared<RecordingHandler>(ex);
    auto s = Start(ex, handler, std::make_shared<AnonymousServerAuthenticator>());
    auto c = co_await DialTcp(s.addr());
    CO_ASSERT_TRUE(c);
    CO_ASSERT_TRUE(co_await (*c)->Write(asio::buffer(Bytes(4, 1, 0))));
    // Nothing written, then closed (a reset, as the greeting's last byte was left unread).
    auto answer = co_await ReadN(**c, 1);
    EXPECT_TRUE(answer.starts_with("error: ")) << answer;
    (*c)->Close();

    // The next client negotiates and reaches the handler, with the server's budget.
    c = co_await DialTcp(s.addr());
    CO_ASSERT_TRUE(c);
    CO_ASSERT_TRUE(co_await (*c)->Write(asio::buffer(Bytes(5, 1, 0))));
    EXPECT_EQ(co_await ReadN(**c, 2), Bytes(5, 0));
    auto served = co_await handler->conns.Recv();
    CO_ASSERT_TRUE(served);
    EXPECT_EQ((*served)->Timeout(), s.server->GetTimeout());
    EXPECT_EQ(s.server->GetTimeout(), 1min);
    EXPECT_TRUE(handler->conns.TryRecv() == std::nullopt);
    (*served)->Close();
    (*c)->Close();
    s.listener->Close();
    while (!*s.served) co_await Sleep(1ms);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"SOCKS server ends"});
  });
}

// A client of the server at `addr` that negotiated (when `greeting` is set) and sent
// `payload`, the handler's end of it, and what that end read.
struct Arrival {
  std::shared_ptr<TcpConn> client;
  SocksConnPtr served;
  std::string seen;
};

awaitable<Arrival> Arrive(std::string addr, std::string greeting, std::string payload,
                          std::shared_ptr<RecordingHandler> handler) {
  auto c = co_await DialTcp(addr);
  if (!c || !co_await (*c)->Write(asio::buffer(greeting + payload)))
    throw std::runtime_error("client failed");
  if (!greeting.empty()) {
    EXPECT_EQ(co_await ReadN(**c, 2), Bytes(5, 0));
  }
  auto served = co_await handler->conns.Recv();
  if (!served) throw std::runtime_error("not served");
  auto seen = co_await ReadN(**served, payload.size());
  co_return Arrival{*c, *served, seen};
}

TEST(Socks5Server, ChangesApplyToConnectionsAcceptedAfterwards) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto first = std::make_shared<RecordingHandler>(ex);
    auto second = std::make_shared<RecordingHandler>(ex);
    auto s = Start(ex, first);

    // No authenticator: the handler gets the client's first bytes.
    auto a1 = co_await Arrive(s.addr(), "", "raw", first);
    EXPECT_EQ(a1.seen, "raw");

    co_await s.server->ChangeHandler(second);
    co_await s.server->ChangeHandler(nullptr);  // ignored
    co_await s.server->ChangeAuth(std::make_shared<AnonymousServerAuthenticator>());
    auto a2 = co_await Arrive(s.addr(), Bytes(5, 1, 0), "next", second);
    EXPECT_EQ(a2.seen, "next");

    // The connection that was running keeps working.
    CO_ASSERT_TRUE(co_await a1.served->Write(asio::buffer("still"sv)));
    EXPECT_EQ(co_await ReadN(*a1.client, 5), "still"s);

    s.listener->Close();
    while (!*s.served) co_await Sleep(1ms);
    EXPECT_EQ(first->quits, 0);  // only the handler current at the end is told
    EXPECT_EQ(second->quits, 1);
    for (auto* a : {&a1, &a2}) {
      a->client->Close();
      a->served->Close();
    }
  });
}

TEST(Socks5Server, AuthenticatorCanBeRemovedAndChangesAfterTheEndReturnAtOnce) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto handler = std::make_shared<RecordingHandler>(ex);
    auto s = Start(ex, handler, std::make_shared<AnonymousServerAuthenticator>());
    co_await s.server->ChangeAuth(nullptr);
    auto a = co_await Arrive(s.addr(), "", "raw", handler);
    EXPECT_EQ(a.seen, "raw");
    a.client->Close();
    a.served->Close();

    s.listener->Close();
    while (!*s.served) co_await Sleep(1ms);
    co_await s.server->ChangeHandler(std::make_shared<RecordingHandler>(ex));
    co_await s.server->ChangeAuth(nullptr);
    EXPECT_EQ(handler->quits, 1);
  });
}

TEST(Socks5Server, ServesOnce) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto s = Start(ex, std::make_shared<RecordingHandler>(ex));
    co_await Sleep(0ms);
    auto other = TcpListener::Listen(ex, "127.0.0.1:0");
    CO_ASSERT_TRUE(other);
    auto err = co_await s.server->Serve(*other);
    EXPECT_EQ(err.message, "SOCKS server already started");
    (*other)->Close();
    s.listener->Close();
    while (!*s.served) co_await Sleep(1ms);
  });
}

TEST(Socks5Server, ListenAndServeReturnsAListenErrorAtOnce) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto taken = TcpListener::Listen(ex, "127.0.0.1:0");
    CO_ASSERT_TRUE(taken);
    auto handler = std::make_shared<RecordingHandler>(ex);
    auto server = NewServer(ex, (*taken)->LocalAddr().String(), 1min, handler);
    auto err = co_await server->ListenAndServe();
    // The system's own text ("Address already in use" on Linux).
    const std::string inUse = error_code(boost::asio::error::address_in_use).message();
    EXPECT_EQ(err.message, "listen tcp " + (*taken)->LocalAddr().String() + ": " + inUse);
    EXPECT_EQ(handler->quits, 0);
    (*taken)->Close();
  });
}

TEST(Socks5Dialer, FailsAndClosesWhenTheServerRefusesTheMethod) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto handler = std::make_shared<RecordingHandler>(ex);
    auto s = Start(ex, handler);
    auto seen = std::make_shared<Chan<std::string>>(ex, 1);
    Spawn(ex, [handler, seen]() -> awaitable<void> {
      auto c = co_await handler->conns.Recv();
      if (!c) co_return;
      std::string greeting = co_await ReadN(**c, 3);
      co_await (*c)->Write(asio::buffer(Bytes(5, 0xff)));
      std::array<char, 1> b;
      auto r = co_await (*c)->Read(asio::buffer(b));
      (*c)->Close();
      // Built apart: GCC 12 mishandles ?: temporaries inside a co_await expression.
      std::string report = greeting + "|" + (r ? "data" : r.error().message);
      co_await seen->Send(std::move(report));
    });
    auto conn = co_await kDialer.Dial(s.addr());
    CO_ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message, "Fail to pass anonymous authentication: (0x05, 0xff)");
    auto report = co_await seen->Recv();
    EXPECT_EQ(report.value_or(""), Bytes(5, 1, 0) + "|EOF");  // the dialer closed its end
    s.listener->Close();
    while (!*s.served) co_await Sleep(1ms);
  });
}

TEST(Socks5Dialer, PassesConnectErrorsThrough) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto ln = TcpListener::Listen(ex, "127.0.0.1:0");
    CO_ASSERT_TRUE(ln);
    const auto addr = (*ln)->LocalAddr().String();
    (*ln)->Close();
    auto conn = co_await kDialer.Dial(addr);
    CO_ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().kind, ErrorKind::refused);
    EXPECT_EQ(conn.error().message, "dial tcp " + addr + ": Connection refused");
  });
}

TEST(Socks5Negotiation, ASilentPeerTimesOut) {
  mvtest::Run([](Executor) -> awaitable<void> {
    auto [a, b] = co_await mvtest::TcpPair();
    AnonymousServerAuthenticator server;
    AnonymousClientAuthenticator client;
    auto r = co_await server.ServerAuthenticate(SocksConn::Make(b, 10ms));
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().IsTimeout());
    r = co_await client.ClientAuthenticate(SocksConn::Make(a, 10ms));
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().IsTimeout());
    a->Close();
    b->Close();
  });
}

}  // namespace
}  // namespace mv::socks5
