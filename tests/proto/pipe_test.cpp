#include "proto/pipe.hpp"

#include "base/log.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace mv {
namespace {

using namespace std::chrono_literals;

// Lets every task that can run without a timer run first.
awaitable<void> Settle() {
  for (int i = 0; i < 20; ++i) co_await asio::post(co_await CurrentExecutor(), asio::use_awaitable);
}

awaitable<std::string> ReadString(Conn& c, std::size_t max) {
  std::string buf(max, '\0');
  auto r = co_await c.Read(asio::buffer(buf));
  if (!r) co_return "error: " + r.error().message;
  buf.resize(*r);
  co_return buf;
}

// One read, checked; an error reads as "error: <message>". (Results are compared outside
// the co_await expression: GCC 12 mishandles temporaries that live across one.)
awaitable<void> ExpectRead(Conn& c, std::size_t max, const char* want) {
  std::string got = co_await ReadString(c, max);
  EXPECT_EQ(got, want);
}

awaitable<void> ExpectWrite(Conn& c, const char* bytes) {
  WriteResult w = co_await c.Write(asio::buffer(bytes, std::strlen(bytes)));
  EXPECT_TRUE(w) << bytes;
  EXPECT_EQ(w.n, std::strlen(bytes));
}

TEST(BytePipe, ReadsTakeAChunkInPiecesOfTheReadersBuffer) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto [a, b] = NewBytePipe(ex, kBytePipeLimit);
    co_await ExpectWrite(*a, "0123456789");
    co_await ExpectRead(*b, 4, "0123");
    co_await ExpectRead(*b, 4, "4567");
    co_await ExpectRead(*b, 4, "89");

    // Readers that wait together (one at a time is the rule) take the bytes in turn.
    std::string r1, r2;
    Spawn(ex, [&, b = b]() -> awaitable<void> { r1 = co_await ReadString(*b, 4); });
    Spawn(ex, [&, b = b]() -> awaitable<void> { r2 = co_await ReadString(*b, 4); });
    co_await Settle();
    co_await ExpectWrite(*a, "abcdefghij");
    co_await Settle();
    EXPECT_EQ(r1, "abcd");
    EXPECT_EQ(r2, "efgh");
    co_await ExpectRead(*b, 4, "ij");

    // And the other way, to a reader that waits before the bytes come.
    std::string got;
    Spawn(ex, [&, a = a]() -> awaitable<void> { got = co_await ReadString(*a, 16); });
    co_await Settle();
    co_await ExpectWrite(*b, "back");
    co_await Settle();
    EXPECT_EQ(got, "back");
    EXPECT_TRUE(a->LocalAddr().empty());
    EXPECT_TRUE(a->RemoteAddr().empty());
    a->Close();
  });
}

// ReadQueued goes on into the chunks queued behind the first, as far as the buffer goes,
// and lets a writer that waited for that room in; Read keeps to one chunk.
TEST(BytePipe, ReadQueuedTakesTheQueuedChunksThatFitAndReadKeepsToOne) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto [a, b] = NewBytePipe(ex, 8);
    co_await ExpectWrite(*a, "one");
    co_await ExpectWrite(*a, "two");
    co_await ExpectWrite(*a, "three");  // the limit is reached: the next write waits
    bool fourth = false;
    Spawn(ex, [&, a = a]() -> awaitable<void> {
      fourth = bool(co_await a->Write(asio::buffer("four", 4)));
    });
    co_await Settle();
    EXPECT_FALSE(fourth);

    co_await ExpectRead(*b, 2, "on");
    std::string buf(9, '\0');
    auto n = co_await b->ReadQueued(asio::buffer(buf));
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(buf.substr(0, *n), "etwothree");
    co_await Settle();
    EXPECT_TRUE(fourth);
    co_await ExpectRead(*b, 16, "four");

    co_await ExpectWrite(*a, "x");
    co_await ExpectWrite(*a, "y");
    co_await ExpectRead(*b, 16, "x");
    a->Close();
    auto rest = co_await b->ReadQueued(asio::buffer(buf));
    CO_ASSERT_TRUE(rest);
    EXPECT_EQ(buf.substr(0, *rest), "y");
    auto end = co_await b->ReadQueued(asio::buffer(buf));
    CO_ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind, ErrorKind::eof);
  });
}

// A read returns at least one byte: an empty write is accepted and leaves nothing to read,
// not even for a reader that waits, while it still fails on an ended pipe.
TEST(BytePipe, AnEmptyWriteQueuesNothing) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto [a, b] = NewBytePipe(ex, kBytePipeLimit);
    co_await ExpectWrite(*a, "abc");
    WriteResult w = co_await a->Write(asio::const_buffer());
    EXPECT_TRUE(w);
    EXPECT_EQ(w.n, 0u);
    co_await ExpectWrite(*a, "de");
    co_await ExpectRead(*b, 16, "abc");
    co_await ExpectRead(*b, 16, "de");

    std::optional<std::string> got;
    Spawn(ex, [&, b = b]() -> awaitable<void> { got = co_await ReadString(*b, 16); });
    co_await Settle();
    w = co_await a->WriteChunk(PipeChunk());
    EXPECT_TRUE(w);
    w = co_await a->Write(asio::const_buffer());
    EXPECT_TRUE(w);
    co_await Settle();
    EXPECT_FALSE(got.has_value());
    co_await ExpectWrite(*a, "f");
    co_await Settle();
    EXPECT_EQ(got, "f");

    a->Close();
    w = co_await a->Write(asio::const_buffer());
    CO_ASSERT_TRUE(w.err.has_value());
    EXPECT_EQ(w.err->message, "write: broken pipe");
    co_await ExpectRead(*b, 16, "error: EOF");
  });
}

struct LimitCase {
  int limit;
  std::size_t chunk;
  int writes;
  int acceptedAtOnce;
  std::vector<std::string> log;
};

class BytePipeLimit : public testing::TestWithParam<LimitCase> {};

// A chunk is accepted while fewer than `limit` bytes are queued, whatever its length.
TEST_P(BytePipeLimit, WritersWaitOnlyOnceTheLimitIsReached) {
  const LimitCase tc = GetParam();
  LogCapture log;
  mvtest::Run([&](Executor ex) -> awaitable<void> {
    auto [a, b] = NewBytePipe(ex, tc.limit);
    int done = 0;
    for (int i = 0; i < tc.writes; ++i) {
      Spawn(ex, [&, a = a, i]() -> awaitable<void> {
        std::vector<std::uint8_t> bytes(tc.chunk, static_cast<std::uint8_t>(i));
        auto w = co_await a->Write(asio::buffer(bytes));
        EXPECT_TRUE(w);
        EXPECT_EQ(w.n, tc.chunk);
        ++done;
      });
    }
    co_await Settle();
    EXPECT_EQ(done, tc.acceptedAtOnce);
    EXPECT_EQ(log.lines(), tc.log);

    // Reading lets the others in, in the order they came.
    std::vector<std::uint8_t> buf(tc.chunk);
    for (int i = 0; i < tc.writes; ++i) {
      std::size_t got = 0;
      while (got < tc.chunk) {
        auto r = co_await b->Read(asio::buffer(buf.data() + got, buf.size() - got));
        CO_ASSERT_TRUE(r);
        got += *r;
      }
      EXPECT_EQ(buf.front(), static_cast<std::uint8_t>(i));
      EXPECT_EQ(buf.back(), static_cast<std::uint8_t>(i));
    }
    co_await Settle();
    EXPECT_EQ(done, tc.writes);
    a->Close();
  });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BytePipeLimit,
    testing::Values(
        // The second chunk brings the queue to the limit, so the third waits.
        LimitCase{131072, 65536, 3, 2, {"buffer too large: 131072 bytes"}},
        LimitCase{131072, 65535, 3, 3, {"buffer too large: 196605 bytes"}},
        // One byte below the limit still takes a chunk of any length.
        LimitCase{10, 9, 3, 2, {"buffer too large: 18 bytes"}},
        LimitCase{0, 100000, 5, 5, {}},
        LimitCase{-1, 10, 4, 4, {}}));

// A fast download fills its buffer again after every chunk the reader takes; the log says
// so when the buffer becomes full, not while it stays full, and at most once per interval
// for the whole pipe (both directions).
TEST(BytePipe, AFullBufferIsLoggedWhenItFillsAndAtMostOncePerInterval) {
  const struct {
    Duration interval;
    std::vector<std::string> log;
  } cases[] = {
      {Duration::zero(), {"buffer too large: 29 bytes", "buffer too large: 10 bytes", "buffer too large: 10 bytes"}},
      {1h, {"buffer too large: 29 bytes"}},
  };
  for (const auto& tc : cases) {
    LogCapture log;
    mvtest::Run([&](Executor ex) -> awaitable<void> {
      auto [a, b] = NewBytePipe(ex, 10, tc.interval);
      co_await ExpectWrite(*a, "123456789");
      co_await ExpectWrite(*a, "abcdefghijklmnopqrst");  // full: 29 bytes
      co_await ExpectRead(*b, 64, "123456789");           // still full with 20
      co_await ExpectRead(*b, 64, "abcdefghijklmnopqrst");
      co_await ExpectWrite(*a, "0123456789");             // full again
      co_await ExpectRead(*b, 64, "0123456789");
      co_await ExpectWrite(*b, "9876543210");             // the other direction fills
      co_await ExpectRead(*a, 64, "9876543210");
      a->Close();
    });
    EXPECT_EQ(log.lines(), tc.log) << tc.interval.count();
  }

  LogCapture log;
  mvtest::Run([&](Executor ex) -> awaitable<void> {
    auto [a, b] = NewBytePipe(ex, 4, 1h);
    constexpr int kChunks = 200;
    Spawn(ex, [a = a]() -> awaitable<void> {
      for (int i = 0; i < kChunks; ++i) co_await ExpectWrite(*a, "4444");
    });
    std::size_t got = 0;
    std::array<char, 3> buf;
    while (got < 4 * kChunks) {
      auto r = co_await b->Read(asio::buffer(buf));
      CO_ASSERT_TRUE(r);
      got += *r;
    }
    a->Close();
  });
  EXPECT_EQ(log.lines(), std::vector<std::string>{"buffer too large: 4 bytes"});
}

TEST(BytePipe, DeadlinesApplyToCallsThatBeginAfterThem) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto [a, b] = NewBytePipe(ex, 4);

    std::array<char, 4> scratch{};
    // Passed deadline: a read with nothing left in hand fails at once ...
    b->SetReadDeadline(Clock::now() - 1s);
    auto r = co_await b->Read(asio::buffer(scratch));
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "i/o timeout");
    EXPECT_TRUE(r.error().IsTimeout());
    EXPECT_TRUE(r.error().temporary);
    // ... even with a chunk queued, while the rest of a chunk already taken is still read.
    b->SetReadDeadline(kNoDeadline);
    co_await ExpectWrite(*a, "abcdef");
    co_await ExpectRead(*b, 2, "ab");
    co_await ExpectWrite(*a, "gh");
    b->SetReadDeadline(Clock::now() - 1s);
    co_await ExpectRead(*b, 8, "cdef");
    co_await ExpectRead(*b, 8, "error: i/o timeout");
    b->SetReadDeadline(kNoDeadline);
    co_await ExpectRead(*b, 8, "gh");

    // A deadline set while a read waits leaves that read alone.
    std::string got;
    Spawn(ex, [&, b = b]() -> awaitable<void> { got = co_await ReadString(*b, 8); });
    co_await Settle();
    b->SetReadDeadline(Clock::now() - 1s);
    co_await Sleep(2ms);
    co_await ExpectWrite(*a, "late");
    co_await Settle();
    EXPECT_EQ(got, "late");

    // A deadline set before the read: it waits, then times out; the pipe stays usable.
    b->SetReadDeadline(DeadlineIn(5ms));
    co_await ExpectRead(*b, 8, "error: i/o timeout");

    // Writes: the buffer (limit 4) is full after one chunk, so the next write waits until
    // its deadline and writes nothing.
    co_await ExpectWrite(*a, "full");
    a->SetWriteDeadline(DeadlineIn(5ms));
    auto w = co_await a->Write(asio::buffer("more", 4));
    EXPECT_EQ(w.n, 0u);
    CO_ASSERT_TRUE(w.err.has_value());
    EXPECT_EQ(w.err->message, "i/o timeout");
    a->SetWriteDeadline(Clock::now() - 1s);
    b->SetReadDeadline(kNoDeadline);
    co_await ExpectRead(*b, 8, "full");  // room now, but the deadline has passed
    w = co_await a->Write(asio::buffer("x", 1));
    EXPECT_TRUE(w.err && w.err->IsTimeout());
    a->SetWriteDeadline(kNoDeadline);
    co_await ExpectWrite(*a, "ok");
    co_await ExpectRead(*b, 8, "ok");
    a->Close();
  });
}

TEST(BytePipe, CloseWakesAWaitingWriterWithBrokenPipeAndAWaitingReaderWithEof) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto [a, b] = NewBytePipe(ex, 1);
    co_await ExpectWrite(*a, "q");
    std::optional<WriteResult> blocked;
    Spawn(ex, [&, a = a]() -> awaitable<void> { blocked = co_await a->Write(asio::buffer("w", 1)); });
    std::string readerSaw;
    Spawn(ex, [&, a = a]() -> awaitable<void> { readerSaw = co_await ReadString(*a, 8); });
    co_await Settle();
    EXPECT_FALSE(blocked.has_value());

    b->Close();  // either end ends both directions
    b->Close();
    co_await Settle();
    CO_ASSERT_TRUE(blocked.has_value());
    EXPECT_EQ(blocked->n, 0u);
    CO_ASSERT_TRUE(blocked->err.has_value());
    EXPECT_EQ(blocked->err->message, "write: broken pipe");
    EXPECT_EQ(readerSaw, "error: EOF");
    // The chunk accepted before the close is still there; the refused one is not.
    co_await ExpectRead(*b, 8, "q");
    co_await ExpectRead(*b, 8, "error: EOF");
  });
}

// An owner that ends may hand over what it holds at once: the waiting writers' chunks are
// queued past the limit, in order, and nothing is lost when the pipe then ends.
TEST(BytePipe, LiftingTheWriteLimitTakesTheWaitingChunks) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto [a, b] = NewBytePipe(ex, 1);
    co_await ExpectWrite(*a, "one");
    std::vector<std::optional<WriteResult>> blocked(2);
    for (std::size_t i = 0; i < blocked.size(); ++i) {
      Spawn(ex, [&, a = a, i]() -> awaitable<void> {
        const char* bytes = i == 0 ? "two" : "three";
        blocked[i] = co_await a->Write(asio::buffer(bytes, std::strlen(bytes)));
      });
    }
    co_await Settle();
    EXPECT_FALSE(blocked[0].has_value());

    a->LiftWriteLimit();
    co_await Settle();
    for (const auto& w : blocked) {
      CO_ASSERT_TRUE(w.has_value());
      EXPECT_TRUE(*w);
    }
    co_await ExpectWrite(*a, "four");  // no wait any more
    a->Close();
    const std::array<const char*, 5> wants{"one", "two", "three", "four", "error: EOF"};
    for (const char* want : wants) co_await ExpectRead(*b, 8, want);
    // Only this end's direction lost its limit.
    auto [c, d] = NewBytePipe(ex, 1);
    c->LiftWriteLimit();
    co_await ExpectWrite(*d, "x");
    d->SetWriteDeadline(DeadlineIn(5ms));
    auto w = co_await d->Write(asio::buffer("y", 1));
    EXPECT_TRUE(w.err && w.err->IsTimeout());
    c->Close();
  });
}

TEST(BytePipe, ClosingDrainsWhatWasWrittenThenEndsBothWays) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto [a, b] = NewBytePipe(ex, kBytePipeLimit);
    std::string sent(100, 'x');
    co_await ExpectWrite(*a, sent.c_str());
    a->Close();
    co_await ExpectRead(*b, 1000, sent.c_str());
    std::array<char, 4> scratch{};
    auto r = co_await b->Read(asio::buffer(scratch));
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::eof);
    auto w = co_await b->Write(asio::buffer("x", 1));
    CO_ASSERT_TRUE(w.err.has_value());
    EXPECT_EQ(w.err->message, "write: broken pipe");
    EXPECT_EQ(w.n, 0u);
    PipeChunk chunk(3);
    w = co_await b->WriteChunk(std::move(chunk));
    EXPECT_TRUE(w.err.has_value());
  });
}

// An owner that knows bytes were lost ends the pipe with an error: the reader gets what was
// queued, then that error rather than a clean end, whether it was waiting or comes later.
TEST(BytePipe, ClosingWithAnErrorHandsItToTheReaderAfterTheQueuedBytes) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto [a, b] = NewBytePipe(ex, kBytePipeLimit);
    std::string waiterSaw;
    Spawn(ex, [&, b = b]() -> awaitable<void> { waiterSaw = co_await ReadString(*b, 8); });
    co_await Settle();
    a->CloseWithError(Error::Other("unexpected EOF"));
    co_await Settle();
    EXPECT_EQ(waiterSaw, "error: unexpected EOF");

    auto [c, d] = NewBytePipe(ex, kBytePipeLimit);
    co_await ExpectWrite(*c, "abc");
    c->CloseWithError(Error::Other("unexpected EOF"));
    co_await ExpectRead(*d, 8, "abc");
    co_await ExpectRead(*d, 8, "error: unexpected EOF");
    co_await ExpectRead(*d, 8, "error: unexpected EOF");
    auto w = co_await d->Write(asio::buffer("x", 1));
    EXPECT_TRUE(w.err.has_value());
  });
}

TEST(BytePipe, DroppingAnEndpointEndsThePipe) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto [a, b] = NewBytePipe(ex, kBytePipeLimit);
    co_await ExpectWrite(*a, "bye");
    a.reset();
    co_await ExpectRead(*b, 8, "bye");
    co_await ExpectRead(*b, 8, "error: EOF");
  });
}

}  // namespace
}  // namespace mv
