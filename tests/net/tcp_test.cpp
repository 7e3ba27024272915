#include "net/tcp.hpp"

#include "base/task_group.hpp"
#include "support/loopback.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include "support/proc.hpp"

#include <fcntl.h>
#endif

#include <array>
#include <iterator>
#include <string>
#include <vector>

namespace mv {
namespace {

using namespace std::chrono_literals;

using mvtest::TcpPair;

TEST(TcpConn, ReadDeadlineTimesOutAndLeavesTheConnectionUsable) {
  mvtest::Run([](Executor) -> awaitable<void> {
    auto [a, b] = co_await TcpPair();
    std::array<char, 8> buf{};
    a->SetReadDeadline(DeadlineIn(20ms));
    auto r = co_await a->Read(asio::buffer(buf));
    // The CO_ variants are needed because gtest's plain ASSERT_ macros expand to a return
    // statement, which a coroutine may not contain.
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::timeout);
    EXPECT_EQ(r.error().message, "i/o timeout");

    // A timeout must not spoil the stream: with the deadline lifted, the same connection delivers
    // the 2 bytes sent next. The string is built from *r bytes, as the 8-byte buffer is not
    // terminated.
    a->SetReadDeadline(kNoDeadline);
    EXPECT_TRUE(co_await b->Write(asio::buffer("hi", 2)));
    r = co_await a->Read(asio::buffer(buf));
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(std::string(buf.data(), *r), "hi");
  });
}

TEST(TcpConn, PassedDeadlineFailsAtOnceAndMovingItEarlierWakesAPendingRead) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto [a, b] = co_await TcpPair();
    std::array<char, 8> buf{};
    // The peer sends nothing in this test, so a timeout is the one way these reads can end as
    // expected.
    a->SetReadDeadline(Clock::now() - 1s);
    auto r = co_await a->Read(asio::buffer(buf));
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().IsTimeout());

    a->SetReadDeadline(DeadlineIn(1h));
    // The pending read starts under a one-hour deadline. After about 5 ms this coroutine replaces
    // it with one 5 ms away, so the read should end roughly 10 ms in. Were the change seen by
    // later reads alone, this one would stay pending for the hour.
    Spawn(ex, [a = a]() -> awaitable<void> {
      co_await Sleep(5ms);
      a->SetReadDeadline(DeadlineIn(5ms));  // while the read below waits
    });
    r = co_await a->Read(asio::buffer(buf));
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().IsTimeout());
  });
}

// The timer armed for one read stays armed after it: the next read's deadline, earlier or
// later than that timer, is still the one that counts.
TEST(TcpConn, EachReadKeepsItsOwnDeadlineAfterAnEarlierRead) {
  const struct {
    const char* what;
    Duration first, second;  // the deadline of a read that gets data at once, then of the next
    Duration peerWrites;     // when the peer sends the next read's data
    bool timesOut;
  } cases[] = {
      {"moved earlier", 1h, 20ms, 5s, true},
      {"moved later past the first expiry", 20ms, 1h, 100ms, false},
      {"moved later, then passed", 20ms, 80ms, 5s, true},
  };
  for (const auto& c : cases) {
    mvtest::Run([&c](Executor ex) -> awaitable<void> {
      auto [a, b] = co_await TcpPair();
      std::array<char, 8> buf{};
      CO_ASSERT_TRUE(co_await b->Write(asio::buffer("1", 1)));
      a->SetReadDeadline(DeadlineIn(c.first));
      CO_ASSERT_TRUE(co_await a->Read(asio::buffer(buf)));

      a->SetReadDeadline(DeadlineIn(c.second));
      Spawn(ex, [b = b, after = c.peerWrites]() -> awaitable<void> {
        co_await Sleep(after);
        co_await b->Write(asio::buffer("2", 1));
      });
      auto r = co_await a->Read(asio::buffer(buf));
      EXPECT_EQ(!r && r.error().IsTimeout(), c.timesOut) << c.what;
      if (!c.timesOut && r) {
        EXPECT_EQ(buf[0], '2') << c.what;
      }
      b->Close();
    });
  }
}

TEST(TcpConn, CloseWakesAPendingReadAndLaterCallsFail) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto [a, b] = co_await TcpPair();
    Spawn(ex, [a = a]() -> awaitable<void> {
      co_await Sleep(5ms);
      a->Close();
      a->Close();  // idempotent
    });
    std::array<char, 8> buf{};
    // No deadline is set, so it is the local Close that must end this read.
    auto r = co_await a->Read(asio::buffer(buf));
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::closed);
    auto w = co_await a->Write(asio::buffer("x", 1));
    CO_ASSERT_FALSE(w);
    EXPECT_EQ(w.err->kind, ErrorKind::closed);
  });
}

TEST(TcpConn, PeerCloseIsEofAndAddressesAreKnown) {
  mvtest::Run([](Executor) -> awaitable<void> {
    auto [a, b] = co_await TcpPair();
    EXPECT_EQ(a->RemoteAddr().String(), b->LocalAddr().String());
    EXPECT_EQ(a->LocalAddr().String(), b->RemoteAddr().String());
    EXPECT_EQ(a->LocalAddr().network, "tcp");
    b->Close();
    std::array<char, 8> buf{};
    auto r = co_await a->Read(asio::buffer(buf));
    CO_ASSERT_FALSE(r);
    // The peer closing gives eof, while closing one's own end gives closed; callers can tell the
    // two apart.
    EXPECT_EQ(r.error().kind, ErrorKind::eof);
  });
}

TEST(TcpConn, WriteDeadlineReportsHowMuchWasWritten) {
  mvtest::Run([](Executor) -> awaitable<void> {
    auto [a, b] = co_await TcpPair();
    // 64 << 20 is 67,108,864 bytes. The peer does not read, so the write stalls part-way until the
    // deadline, and w.n must lie strictly between 0 and that size.
    std::vector<char> big(64 << 20, 'x');  // more than the socket buffers hold
    a->SetWriteDeadline(DeadlineIn(30ms));
    auto w = co_await a->Write(asio::buffer(big));
    CO_ASSERT_FALSE(w);
    EXPECT_TRUE(w.err->IsTimeout());
    EXPECT_GT(w.n, 0u);
    EXPECT_LT(w.n, big.size());
  });
}

TEST(DialTcp, RefusedAndBadAddressesSayWhy) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    // Port 0 lets the kernel choose a free port. The address is noted before Close, leaving a port
    // with no listener that refuses the dial.
    auto ln = TcpListener::Listen(ex, "127.0.0.1:0");
    CO_ASSERT_TRUE(ln);
    std::string addr = (*ln)->LocalAddr().String();
    (*ln)->Close();
    auto c = co_await DialTcp(addr, 1s);
    CO_ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, ErrorKind::refused);
    EXPECT_EQ(c.error().message, "dial tcp " + addr + ": Connection refused");

    c = co_await DialTcp("no-port-here", 1s);
    CO_ASSERT_FALSE(c);
    EXPECT_NE(c.error().message.find("missing port"), std::string::npos);
  });
}

// An address literal is dialed at once (no lookup); every other form getaddrinfo takes
// still reaches it.
TEST(DialTcp, DialsLiteralsAndTheFormsOnlyALookupReads) {
  for (const char* host : {"127.0.0.1", "localhost", "127.1"}) {  // 127.1: the old shorthand
    mvtest::Run([host](Executor ex) -> awaitable<void> {
      auto ln = TcpListener::Listen(ex, "127.0.0.1:0");
      CO_ASSERT_TRUE(ln);
      const std::string port = std::to_string((*ln)->port());
      auto d = co_await DialTcp(std::string(host) + ":" + port, 5s);
      CO_ASSERT_TRUE(d);
      EXPECT_EQ((*d)->RemoteAddr().String(), "127.0.0.1:" + port) << host;
      auto a = co_await (*ln)->Accept();
      CO_ASSERT_TRUE(a);
      EXPECT_EQ((*a)->RemoteAddr().String(), (*d)->LocalAddr().String()) << host;
    });
  }
}

TEST(DialTcp, GivesUpAtItsTimeLimit) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    // A listener with a full backlog never completes a handshake on Linux loopback.
    asio::ip::tcp::acceptor acc(ex, {asio::ip::address_v4::loopback(), 0});
    acc.listen(0);
    std::string addr = EndpointString(acc.local_endpoint());
    std::vector<std::shared_ptr<TcpConn>> filled;
    // Even a backlog of 0 lets Linux queue a connection, so early dials may succeed; they are held
    // open in the vector. The first dial that times out ends the test as passed, and eight
    // successes make it fail.
    for (int i = 0; i < 8; ++i) {
      auto c = co_await DialTcp(addr, 50ms);
      if (!c) {
        EXPECT_EQ(c.error().kind, ErrorKind::timeout) << c.error().message;
        EXPECT_EQ(c.error().message, "dial tcp " + addr + ": i/o timeout");
        co_return;
      }
      filled.push_back(*c);
    }
    ADD_FAILURE() << "backlog never filled";
  });
}

TEST(DialTcp, EndsWithItsCancelledTask) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    // A listener with a full backlog never completes a handshake on Linux loopback.
    asio::ip::tcp::acceptor acc(ex, {asio::ip::address_v4::loopback(), 0});
    acc.listen(0);
    std::string addr = EndpointString(acc.local_endpoint());
    std::vector<std::shared_ptr<TcpConn>> filled;
    for (;;) {
      auto c = co_await DialTcp(addr, 50ms);
      if (!c) break;
      filled.push_back(*c);
      CO_ASSERT_TRUE(filled.size() < 8u);  // the backlog fills
    }

    TaskGroup group(ex);
    std::optional<Result<std::shared_ptr<TcpConn>>> got;
    group.Spawn([&]() -> awaitable<void> { got = co_await DialTcp(addr, 10s); });
    co_await Sleep(20ms);  // the dial waits for the handshake
    co_await group.CancelAndWait();
    CO_ASSERT_TRUE(got && !*got);
    // Ended by the cancellation, not by its own time limit.
    EXPECT_NE((*got).error().kind, ErrorKind::timeout) << (*got).error().message;
  });
}

TEST(TcpListener, CloseWakesAPendingAccept) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto ln = TcpListener::Listen(ex, "127.0.0.1:0");
    CO_ASSERT_TRUE(ln);
    EXPECT_NE((*ln)->port(), 0);
    Spawn(ex, [l = *ln]() -> awaitable<void> {
      co_await Sleep(5ms);
      l->Close();
    });
    auto c = co_await (*ln)->Accept();
    CO_ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, ErrorKind::closed);
  });
}

#ifdef _WIN32
bool Inheritable(asio::ip::tcp::socket& s) {
  DWORD flags = 0;
  return GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<SOCKET>(s.native_handle())), &flags) && (flags & HANDLE_FLAG_INHERIT);
}
#else
bool Inheritable(asio::ip::tcp::socket& s) { return (::fcntl(s.native_handle(), F_GETFD) & FD_CLOEXEC) == 0; }
#endif

// A program this process starts never gets a copy of a socket: one that outlives this
// process would keep its listeners' ports bound, and its connections open.
TEST(TcpListener, NoStartedProgramInheritsTheListenerOrAConnection) {
#ifndef _WIN32
  const auto before = mvtest::OpenFds("self");
#endif
  mvtest::Run([&](Executor ex) -> awaitable<void> {
    for (const char* where : {"127.0.0.1:0", "[::1]:0"}) {
      SCOPED_TRACE(where);
      auto ln = TcpListener::Listen(ex, where);
      if (!ln && std::string_view(where).starts_with("[")) continue;  // no IPv6 loopback here
      CO_ASSERT_TRUE(ln);
      auto dialed = co_await DialTcp((*ln)->LocalAddr().address);
      auto accepted = co_await (*ln)->Accept();
      CO_ASSERT_TRUE(dialed && accepted);
      EXPECT_FALSE(Inheritable((*dialed)->socket()));
      EXPECT_FALSE(Inheritable((*accepted)->socket()));
      EXPECT_EQ((*accepted)->LocalAddr().address, (*ln)->LocalAddr().address);
      EXPECT_EQ((*accepted)->RemoteAddr().address, (*dialed)->LocalAddr().address);
#ifndef _WIN32
      // The listener too, and whatever else the loop opened meanwhile.
      for (const auto& [fd, target] : mvtest::OpenFds("self")) {
        if (before.count(fd) == 0) {
          EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd << " " << target;
        }
      }
#endif
      (*dialed)->Close();
      (*accepted)->Close();
      (*ln)->Close();
    }
  });
}

TEST(TcpListener, RejectsBadAddresses) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    // One address lacks a port, one has a host that is not an IP address, and one has a port above
    // 65535.
    for (const char* bad : {"127.0.0.1", "not-an-ip:80", "127.0.0.1:70000"}) {
      auto ln = TcpListener::Listen(ex, bad);
      EXPECT_FALSE(ln) << bad;
    }
    // Nothing is awaited in this body, so the co_return is what makes the lambda a coroutine.
    co_return;
  });
}

}  // namespace
}  // namespace mv
