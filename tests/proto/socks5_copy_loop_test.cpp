#include "proto/socks5_copy_loop.hpp"

#include "proto/pipe.hpp"
#include "proto/relay_buffer.hpp"
#include "support/loopback.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

namespace mv {
namespace {

using namespace std::chrono_literals;

// client <-> x ==relay== y <-> server, over two loopback pairs.
struct Relay {
  std::shared_ptr<TcpConn> client, x, y, server;
  std::shared_ptr<bool> done = std::make_shared<bool>(false);
};

awaitable<Relay> StartRelay(Executor ex, Duration timeout) {
  auto [client, x] = co_await mvtest::TcpPair();
  auto [y, server] = co_await mvtest::TcpPair();
  Relay r{client, x, y, server};
  Spawn(ex, [r, timeout]() -> awaitable<void> {
    co_await CopyLoopTimeout(r.x, r.y, timeout);
    *r.done = true;
  });
  co_return r;
}

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Reads until the connection fails; the error's kind and how many bytes came first.
awaitable<std::pair<ErrorKind, std::size_t>> Drain(std::shared_ptr<TcpConn> c) {
  std::array<char, 4096> buf;
  std::size_t total = 0;
  for (;;) {
    auto n = co_await c->Read(asio::buffer(buf));
    if (!n) co_return std::pair{n.error().kind, total};
    total += *n;
  }
}

TEST(CopyLoopTimeout, CarriesBytesBothWaysExactly) {
  for (Duration timeout : {Duration(1min), Duration::zero()}) {  // zero: no idle limit
    mvtest::Run([&](Executor ex) -> awaitable<void> {
      auto r = co_await StartRelay(ex, timeout);
      const std::string up = RandomBytes(1 << 20, 1), down = RandomBytes((1 << 20) + 12345, 2);
      auto wrote = std::make_shared<int>(0);
      for (auto [to, data] : {std::pair{r.client, &up}, std::pair{r.server, &down}}) {
        Spawn(ex, [to, data, wrote]() -> awaitable<void> {
          EXPECT_TRUE(co_await to->Write(asio::buffer(*data)));
          ++*wrote;
        });
      }
      std::string atServer(up.size(), '\0'), atClient(down.size(), '\0');
      auto other = std::make_shared<bool>(false);
      Spawn(ex, [&, other]() -> awaitable<void> {
        EXPECT_TRUE(co_await ReadFull(*r.server, asio::buffer(atServer)));
        *other = true;
      });
      EXPECT_TRUE(co_await ReadFull(*r.client, asio::buffer(atClient)));
      while (!*other || *wrote < 2) co_await Sleep(1ms);
      EXPECT_TRUE(atServer == up);
      EXPECT_TRUE(atClient == down);

      r.client->Close();
      auto [kind, extra] = co_await Drain(r.server);
      EXPECT_EQ(kind, ErrorKind::eof);
      EXPECT_EQ(extra, 0u);
      while (!*r.done) co_await Sleep(1ms);
      r.server->Close();
    });
  }
}

// Whichever side ends its stream, by closing or by a half-close, both connections of the
// relay are closed and the relay returns.
TEST(CopyLoopTimeout, OneSideEndingClosesBoth) {
  for (bool fromClient : {true, false}) {
    for (bool halfClose : {false, true}) {
      SCOPED_TRACE(testing::Message() << "client " << fromClient << " half " << halfClose);
      mvtest::Run([&](Executor ex) -> awaitable<void> {
        auto r = co_await StartRelay(ex, 1min);
        auto ending = fromClient ? r.client : r.server;
        auto peer = fromClient ? r.server : r.client;
        CO_ASSERT_TRUE(co_await ending->Write(asio::buffer("last", 4)));
        if (halfClose) ending->CloseWrite();
        else ending->Close();

        auto [kind, n] = co_await Drain(peer);
        EXPECT_EQ(kind, ErrorKind::eof);
        EXPECT_EQ(n, 4u);
        while (!*r.done) co_await Sleep(1ms);
        if (halfClose) {  // no half-close: the ending side's reading half is gone too
          auto [k, m] = co_await Drain(ending);
          EXPECT_EQ(k, ErrorKind::eof);
          EXPECT_EQ(m, 0u);
        }
        r.client->Close();
        r.server->Close();
      });
    }
  }
}

TEST(CopyLoopTimeout, AnIdleDirectionEndsTheRelayWhileTheOtherMoves) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto r = co_await StartRelay(ex, 30ms);
    // server -> client keeps moving every few milliseconds; client -> server stays idle.
    Spawn(ex, [r]() -> awaitable<void> {
      while (!*r.done && co_await r.server->Write(asio::buffer("t", 1))) co_await Sleep(3ms);
    });
    auto [kind, n] = co_await Drain(r.client);
    EXPECT_EQ(kind, ErrorKind::eof);
    EXPECT_GT(n, 0u);
    while (!*r.done) co_await Sleep(1ms);
    // The end of stream, or a reset when the last byte met the closed socket.
    auto [k, m] = co_await Drain(r.server);
    EXPECT_TRUE(k == ErrorKind::eof || k == ErrorKind::other) << to_string(k);
    r.client->Close();
    r.server->Close();
  });
}

TEST(CopyLoopTimeout, ClosingOneConnectionFromOutsideEndsTheRelay) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto r = co_await StartRelay(ex, 1min);
    r.x->Close();  // what a stopping tunnel does to its streams
    auto [kind, n] = co_await Drain(r.server);
    EXPECT_EQ(kind, ErrorKind::eof);
    while (!*r.done) co_await Sleep(1ms);
    r.client->Close();
    r.server->Close();
  });
}

// A relay holds a buffer only while a direction moves bytes: none while both are idle, one
// while a direction waits to write what it read, and it still carries everything exactly.
// Its far side is a TCP connection, or a byte pipe's end as a tunnel stream is; the pipe
// takes one chunk before its writer waits, so the reader there decides when bytes move.
TEST(CopyLoopTimeout, HoldsABufferOnlyWhileBytesMove) {
  for (bool pipeSide : {false, true}) {
    SCOPED_TRACE(pipeSide ? "tcp to pipe" : "tcp to tcp");
    mvtest::Run([&](Executor ex) -> awaitable<void> {
      auto [client, x] = co_await mvtest::TcpPair();
      ConnPtr y, server;
      if (pipeSide) {
        auto [a, b] = NewBytePipe(ex, 1);
        y = a;
        server = b;
      } else {
        auto [a, b] = co_await mvtest::TcpPair();
        y = a;
        server = b;
      }
      auto done = std::make_shared<bool>(false);
      Spawn(ex, [x = x, y, done]() -> awaitable<void> {
        co_await CopyLoopTimeout(x, y, 1min);
        *done = true;
      });
      co_await Sleep(10ms);
      EXPECT_EQ(RelayBuffer::InUse(), 0u);

      // Up, several buffers' worth; the far side reads only once the relay has had time
      // to fill what lies between, so the relay must be holding the bytes it read.
      const std::string up = RandomBytes(4 * kRelayBufferSize + 77, 3);
      Spawn(ex, [client = client, &up]() -> awaitable<void> {
        EXPECT_TRUE(co_await client->Write(asio::buffer(up)));
      });
      if (pipeSide) {
        CO_ASSERT_TRUE(co_await mvtest::WaitFor([] { return RelayBuffer::InUse() == 1; }));
        co_await Sleep(10ms);
        EXPECT_EQ(RelayBuffer::InUse(), 1u);  // the idle direction still holds none
      }
      std::string atServer(up.size(), '\0');
      CO_ASSERT_TRUE(co_await ReadFull(*server, asio::buffer(atServer)));
      EXPECT_TRUE(atServer == up);
      CO_ASSERT_TRUE(co_await mvtest::WaitFor([] { return RelayBuffer::InUse() == 0; }));

      // Down, after the idle spell, exactly too; then idle again with no buffer.
      const std::string down = RandomBytes(kRelayBufferSize + 5, 4);
      CO_ASSERT_TRUE(co_await server->Write(asio::buffer(down)));
      std::string atClient(down.size(), '\0');
      CO_ASSERT_TRUE(co_await ReadFull(*client, asio::buffer(atClient)));
      EXPECT_TRUE(atClient == down);
      co_await Sleep(10ms);
      EXPECT_EQ(RelayBuffer::InUse(), 0u);

      client->Close();
      CO_ASSERT_TRUE(co_await mvtest::WaitFor([&] { return *done; }));
      server->Close();
    });
  }
}

}  // namespace
}  // namespace mv
