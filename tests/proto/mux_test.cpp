#include "proto/mux.hpp"

#include "base/log.hpp"
#include "base/sync.hpp"
#include "net/tls.hpp"
#include "proto/shadow_cipher.hpp"
#include "support/certs.hpp"
#include "support/loopback.hpp"
#include "support/run.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace mv::mux {
namespace {

using namespace std::chrono_literals;

std::string FrameBytes(std::uint32_t id, std::uint8_t flag, std::string_view data) {
  std::string out(kMuxHeaderLen, '\0');
  PutMuxHeader(reinterpret_cast<std::uint8_t*>(out.data()), id, flag,
               static_cast<std::uint16_t>(data.size()));
  return out.append(data);
}

struct RawFrame {
  std::uint32_t sID;
  std::uint8_t flag;
  std::string data;
  bool operator==(const RawFrame&) const = default;
};

std::ostream& operator<<(std::ostream& os, const RawFrame& f) {
  os << "{" << f.sID << ", " << int{f.flag} << ", ";
  if (f.data.size() <= 40) return os << '"' << f.data << "\"}";
  return os << f.data.size() << " bytes}";
}

// The next frame the session wrote, read by the test playing its peer; a read error comes
// back as flag 0xff with the message as data.
awaitable<RawFrame> ReadRaw(Conn& peer) {
  std::uint8_t h[kMuxHeaderLen];
  if (auto r = co_await ReadFull(peer, asio::buffer(h)); !r)
    co_return RawFrame{0, 0xff, r.error().message};
  muxFrame f = ParseMuxHeader(h);
  RawFrame out{f.sID, f.flag, std::string(f.dataLen, '\0')};
  if (auto r = co_await ReadFull(peer, asio::buffer(out.data)); !r)
    co_return RawFrame{0, 0xff, r.error().message};
  co_return out;
}

// Checks are made outside co_await expressions, and arguments that live across a co_await
// are trivially destructible: GCC 12 mishandles temporaries that do.
awaitable<void> ExpectFrame(Conn& peer, std::uint32_t sID, std::uint8_t flag,
                            std::string_view data) {
  RawFrame got = co_await ReadRaw(peer);
  EXPECT_EQ(got, (RawFrame{sID, flag, std::string(data)}));
}

// Writes one frame as the peer; `cut` keeps only that many of its bytes.
awaitable<void> SendFrame(Conn& peer, std::uint32_t id, std::uint8_t flag, std::string_view data,
                          std::size_t cut = std::string::npos) {
  const std::string bytes = FrameBytes(id, flag, data).substr(0, cut);
  WriteResult w = co_await peer.Write(asio::buffer(bytes));
  EXPECT_TRUE(w);
}

awaitable<void> ExpectWrite(Conn& c, std::string_view bytes) {
  WriteResult w = co_await c.Write(asio::buffer(bytes));
  EXPECT_TRUE(w) << (w.err ? w.err->message : "");
  EXPECT_EQ(w.n, bytes.size());
}

// Everything up to end of stream; another error is appended as "<error: ...>".
awaitable<std::string> ReadAll(Conn& c) {
  std::string out;
  std::vector<char> buf(70000);
  for (;;) {
    auto r = co_await c.Read(asio::buffer(buf));
    if (!r) {
      if (!r.error().Is(ErrorKind::eof)) out += "<error: " + r.error().message + ">";
      co_return out;
    }
    out.append(buf.data(), *r);
  }
}

awaitable<void> ExpectAll(Conn& c, std::string_view want) {
  std::string got = co_await ReadAll(c);
  EXPECT_TRUE(got == want) << "got " << got.size() << " bytes, want " << want.size();
}

// Waits (boundedly) for the session to end by itself.
awaitable<bool> Ended(const Session& s) {
  for (int i = 0; i < 5000 && !s.ended(); ++i) co_await Sleep(1ms);
  co_return s.ended();
}

// Closes the client and waits for its session to end, so that no task outlives the test.
awaitable<void> Shutdown(Client& c) {
  c.Close();
  EXPECT_TRUE(co_await Ended(*c.session()));
}

std::string Pattern(int seed, std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t k = 0; k < n; ++k) s[k] = static_cast<char>(seed * 131 + k * 7 + k / 251);
  return s;
}

// A carrier that passes everything through to `inner`, with hooks for what real carriers
// seldom do on demand.
class HookConn final : public Conn {
 public:
  explicit HookConn(ConnPtr inner) : inner_(std::move(inner)) {}
  std::function<void()> onClose;
  int cutWrite = -1;      // this write (counting from 0) stops with an error ...
  std::size_t cutAt = 0;  // ... after passing this many bytes on

  Executor get_executor() const override { return inner_->get_executor(); }
  awaitable<Result<std::size_t>> Read(asio::mutable_buffer b) override {
    auto self = shared_from_this();
    co_return co_await inner_->Read(b);
  }
  awaitable<WriteResult> Write(asio::const_buffer b) override {
    auto self = shared_from_this();
    if (writes_++ != cutWrite) co_return co_await inner_->Write(b);
    WriteResult first = co_await inner_->Write(asio::buffer(b.data(), cutAt));
    EXPECT_TRUE(first);
    co_return WriteResult{cutAt, Error::Other("write cut short")};
  }
  void Close() override {
    if (!closed_ && onClose) onClose();
    closed_ = true;
    inner_->Close();
  }
  Addr LocalAddr() const override { return {"test", "local"}; }
  Addr RemoteAddr() const override { return {"test", "remote"}; }
  void SetReadDeadline(TimePoint t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) override { inner_->SetWriteDeadline(t); }

 private:
  ConnPtr inner_;
  int writes_ = 0;
  bool closed_ = false;
};

TEST(MuxFrame, HeadersAreBigEndian) {
  struct Case {
    std::uint32_t sID;
    std::uint8_t flag;
    std::uint16_t dataLen;
    std::vector<std::uint8_t> wire;
  };
  const Case cases[] = {
      {1, flagSyn | flagPsh, 10, {0, 0, 0, 1, 9, 0, 10}},
      {0x01020304, flagPsh, 65535, {1, 2, 3, 4, 8, 0xff, 0xff}},
      {0xfffffffe, flagRst, 0, {0xff, 0xff, 0xff, 0xfe, 4, 0, 0}},
      {256, flagFin, 4465, {0, 0, 1, 0, 2, 0x11, 0x71}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out(kMuxHeaderLen);
    PutMuxHeader(out.data(), c.sID, c.flag, c.dataLen);
    EXPECT_EQ(out, c.wire) << c.sID;
    muxFrame f = ParseMuxHeader(c.wire.data());
    EXPECT_EQ(f.sID, c.sID);
    EXPECT_EQ(f.flag, c.flag);
    EXPECT_EQ(f.dataLen, c.dataLen);
  }
}

TEST(MuxClient, TheFirstFrameOpensTheStreamAndLongWritesAreCut) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto [carrier, peer] = NewBytePipe(ex, 0);
    auto client = mux::NewClient(std::make_shared<TaskGroup>(ex), carrier);
    std::vector<std::uint32_t> ids;
    for (int i = 0; i < 3; ++i) ids.push_back((*client->OpenStream())->id());
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 3}));
    auto s1 = *client->OpenStream();
    auto s2 = *client->OpenStream();

    co_await ExpectWrite(*s1, "0123456789");
    co_await ExpectFrame(*peer, 4, 9, "0123456789");
    co_await ExpectWrite(*s1, "more");
    co_await ExpectFrame(*peer, 4, 8, "more");

    const std::string big = Pattern(2, 70000);
    co_await ExpectWrite(*s2, big);
    co_await ExpectFrame(*peer, 5, 9, std::string_view(big).substr(0, 65535));
    co_await ExpectFrame(*peer, 5, 8, std::string_view(big).substr(65535));

    co_await ExpectWrite(*s2, "");  // sends nothing
    co_await ExpectWrite(*s2, "z");
    co_await ExpectFrame(*peer, 5, 8, "z");
    EXPECT_EQ(s1->RemoteAddr().String(), "");  // a pipe carrier has no address
    co_await Shutdown(*client);
  });
}

TEST(MuxClient, CloseSendsFinOnceAndEndsTheStream) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto [carrier, peer] = NewBytePipe(ex, 0);
    auto client = mux::NewClient(std::make_shared<TaskGroup>(ex), carrier);
    auto s = *client->OpenStream();  // never wrote: the peer has not heard of it
    std::string readerSaw = "pending";
    Spawn(ex, [&, s]() -> awaitable<void> { readerSaw = co_await ReadAll(*s); });
    co_await Sleep(1ms);
    s->Close();
    s->Close();
    co_await ExpectFrame(*peer, 1, flagFin, "");
    co_await Sleep(1ms);
    EXPECT_EQ(readerSaw, "");
    auto w = co_await s->Write(asio::buffer("x", 1));
    EXPECT_EQ(w.n, 0u);
    EXPECT_TRUE(w.err && w.err->Is(ErrorKind::closed));

    // The second Close sent nothing: the next frame is the next stream's.
    auto s2 = *client->OpenStream();
    co_await ExpectWrite(*s2, "y");
    co_await ExpectFrame(*peer, 2, 9, "y");
    co_await Shutdown(*client);
  });
}

TEST(MuxSession, UnknownStreamsGetAResetForDataOnly) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto [carrier, peer] = NewBytePipe(ex, 0);
    auto client = mux::NewClient(std::make_shared<TaskGroup>(ex), carrier);
    co_await SendFrame(*peer, 7, flagFin, "");         // ignored
    co_await SendFrame(*peer, 9, flagPsh, "");         // no data: ignored
    co_await SendFrame(*peer, 11, flagRst, "");        // ignored
    co_await SendFrame(*peer, 8, flagPsh, "data");     // reset
    co_await SendFrame(*peer, 5, flagSyn | flagPsh, "x");  // opened by the peer: refused
    co_await ExpectFrame(*peer, 8, flagRst, "");
    co_await ExpectFrame(*peer, 5, flagRst, "");
    EXPECT_FALSE(client->session()->ended());
    co_await Shutdown(*client);
  });
}

TEST(MuxSession, DataWithFinOrRstIsDeliveredThenTheStreamEnds) {
  for (std::uint8_t end : {flagFin, flagRst}) {
    mvtest::Run([end](Executor ex) -> awaitable<void> {
      auto [carrier, peer] = NewBytePipe(ex, 0);
      auto client = mux::NewClient(std::make_shared<TaskGroup>(ex), carrier);
      auto s = *client->OpenStream();
      auto other = *client->OpenStream();
      co_await SendFrame(*peer, 1, flagPsh | end, "last words");
      co_await SendFrame(*peer, 2, flagPsh, "first");
      co_await SendFrame(*peer, 2, end, "");
      co_await ExpectAll(*s, "last words");
      co_await ExpectAll(*other, "first");
      // Both are forgotten: more data for them is answered with a reset.
      co_await SendFrame(*peer, 1, flagPsh, "late");
      co_await ExpectFrame(*peer, 1, flagRst, "");
      co_await Shutdown(*client);
    });
  }
}

TEST(MuxSession, CarrierEndEndsEveryStreamAfterItsData) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto [carrier, peer] = NewBytePipe(ex, 0);
    auto client = mux::NewClient(std::make_shared<TaskGroup>(ex), carrier);
    auto s1 = *client->OpenStream();
    auto s2 = *client->OpenStream();
    const std::string full = Pattern(1, 65535);
    co_await SendFrame(*peer, 1, flagPsh, full);
    co_await SendFrame(*peer, 2, flagPsh, "two");
    // A frame that announces 100 bytes and brings 50, then the carrier ends.
    const std::string hundred(100, 'x');
    co_await SendFrame(*peer, 2, flagPsh, hundred, kMuxHeaderLen + 50);
    peer->Close();

    co_await ExpectAll(*s1, full);
    // The cut frame's stream gets what arrived whole, then no clean end: bytes were lost.
    co_await ExpectAll(*s2, "two<error: unexpected EOF>");
    CO_ASSERT_TRUE(co_await Ended(*client->session()));
    auto opened = client->OpenStream();
    CO_ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, ErrorKind::eof);
    auto w = co_await s1->Write(asio::buffer("x", 1));
    EXPECT_TRUE(w.err.has_value());
    s1->Close();  // still fine after the end
  });
}

// A carrier that fails under a session is the one news of a dropped path: logged with its
// error. A session closed on purpose ends the same way and says nothing.
TEST(MuxSession, ACarrierEndIsLoggedUnlessTheSessionWasClosed) {
  for (const bool closedHere : {false, true}) {
    SCOPED_TRACE(closedHere ? "closed here" : "ended by the peer");
    LogCapture log;
    mvtest::Run([&](Executor ex) -> awaitable<void> {
      auto [carrier, peer] = NewBytePipe(ex, 0);
      auto client = mux::NewClient(std::make_shared<TaskGroup>(ex), carrier);
      if (closedHere) client->Close();
      else peer->CloseWithError(Error::Other("connection timed out"));
      CO_ASSERT_TRUE(co_await Ended(*client->session()));
    });
    EXPECT_EQ(log.Contains("[mux] carrier"), !closedHere);
    EXPECT_EQ(log.Contains("ended: connection timed out"), !closedHere);
  }
}

// The owner's stop must end a session that waits on nothing but its own queues: left
// running, such a session keeps itself alive after its loop is gone.
TEST(MuxSession, CancellingTheOwnerEndsTheSessionAndJoinsItsTasks) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto [carrier, peer] = NewBytePipe(ex, 0);
    auto [serverCarrier, serverPeer] = NewBytePipe(ex, 0);
    auto owner = std::make_shared<TaskGroup>(ex);
    auto client = mux::NewClient(owner, carrier);
    auto server = mux::NewServer(owner, serverCarrier);
    auto s = *client->OpenStream();
    co_await ExpectWrite(*s, "hi");
    co_await ExpectFrame(*peer, 1, flagSyn | flagPsh, "hi");
    std::string accepted = "pending";
    Spawn(ex, [&, server]() -> awaitable<void> {
      auto a = co_await server->Accept();
      accepted = a ? "a stream" : a.error().message;
    });
    co_await Sleep(1ms);
    EXPECT_GT(owner->size(), 0u);

    co_await owner->CancelAndWait();
    EXPECT_EQ(owner->size(), 0u);
    EXPECT_TRUE(client->session()->ended());
    EXPECT_TRUE(server->ended());
    co_await ExpectAll(*s, "");                        // the stream ended cleanly
    RawFrame last = co_await ReadRaw(*peer);
    EXPECT_EQ(last.flag, 0xff) << last;  // the carrier closed
    co_await Sleep(1ms);
    EXPECT_EQ(accepted, "EOF");
    // A session started in a closed group ends at once.
    auto late = mux::NewClient(owner, serverPeer);
    EXPECT_TRUE(late->session()->ended());
  });
}

TEST(MuxSession, IdleLimitEndsTheSessionStreamsFirstCarrierLast) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto [pipeEnd, peer] = NewBytePipe(ex, 0);
    auto carrier = std::make_shared<HookConn>(pipeEnd);
    std::shared_ptr<mux::Client> client;
    bool streamsGoneFirst = false;
    carrier->onClose = [&] {
      streamsGoneFirst = client->session()->ended() && !client->OpenStream();
    };
    client = mux::NewClient(std::make_shared<TaskGroup>(ex), carrier);
    client->SetIdleTime(20ms);
    auto s = *client->OpenStream();
    co_await SendFrame(*peer, 1, flagPsh, "kept");

    co_await ExpectFrame(*peer, 0, 0xff, "EOF");  // once the session has closed the carrier
    EXPECT_TRUE(streamsGoneFirst);
    co_await ExpectAll(*s, "kept");
  });
}

// A stream's pipe holds more than its limit when the carrier ends: the session ends at once
// all the same, and the stream's user still reads every byte that arrived, then end of
// stream, like every other stream's user.
TEST(MuxSession, CarrierEndWhileAPipeIsFullLosesNothing) {
  for (bool peerCloses : {true, false}) {
    mvtest::Run([peerCloses](Executor ex) -> awaitable<void> {
      auto [carrier, peer] = NewBytePipe(ex, 0);
      auto client = mux::NewClient(std::make_shared<TaskGroup>(ex), carrier);
      client->session()->SetStreamHold(60s);
      auto s = *client->OpenStream();
      auto other = *client->OpenStream();
      co_await SendFrame(*peer, 2, flagPsh, "other");
      const std::string piece = Pattern(3, 65535);
      // Past the pipe's limit and its overflow, so the last piece waits for room.
      constexpr int kPieces = (kBytePipeLimit + kMuxStreamOverflow) / 65535 + 2;
      for (int i = 0; i < kPieces; ++i) co_await SendFrame(*peer, 1, flagPsh, piece);
      co_await Sleep(2ms);
      if (peerCloses) peer->Close();
      else client->Close();

      CO_ASSERT_TRUE(co_await Ended(*client->session()));
      EXPECT_FALSE(client->OpenStream());
      std::string all;
      for (int i = 0; i < kPieces; ++i) all += piece;
      co_await ExpectAll(*s, all);
      co_await ExpectAll(*other, "other");
    });
  }
}

// A stream whose pipe is past its limit closes as any other does.
TEST(MuxSession, ClosingAStreamReleasesALoopWaitingForItsPipe) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto [carrier, peer] = NewBytePipe(ex, 0);
    auto client = mux::NewClient(std::make_shared<TaskGroup>(ex), carrier);
    auto stuck = *client->OpenStream();
    auto other = *client->OpenStream();
    const std::string piece = Pattern(4, 65535);
    for (int i = 0; i < 4; ++i) co_await SendFrame(*peer, 1, flagPsh, piece);
    co_await SendFrame(*peer, 2, flagPsh | flagFin, "through");
    co_await Sleep(2ms);
    stuck->Close();
    co_await ExpectAll(*other, "through");
    co_await ExpectFrame(*peer, 1, flagFin, "");
    co_await Shutdown(*client);
  });
}

// A service's stream whose client reader pauses gets more than its pipe holds from its
// sender; another stream's exchange on the same carrier still completes (the read deadline
// bounds the wait), and the paused reader later gets every byte.
TEST(MuxSession, AStreamWhoseReaderPausesStallsNoOther) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto [nearEnd, farEnd] = NewBytePipe(ex, kBytePipeLimit);
    auto client = mux::NewClient(std::make_shared<TaskGroup>(ex), nearEnd);
    auto server = mux::NewServer(std::make_shared<TaskGroup>(ex), farEnd);
    const std::string bulk = Pattern(5, kMuxStreamOverflow);  // past the pipe, within bound
    Spawn(ex, [server, &bulk]() -> awaitable<void> {
      auto paused = co_await server->Accept();  // sends the bulk, then closes
      if (!paused) co_return;
      Spawn(server->conn()->get_executor(), [st = *paused, &bulk]() -> awaitable<void> {
        WriteResult w = co_await st->Write(asio::buffer(bulk));
        EXPECT_TRUE(w) << (w.err ? w.err->message : "");
        st->Close();
      });
      auto echo = co_await server->Accept();  // answers each request
      if (!echo) co_return;
      std::vector<char> buf(100);
      for (;;) {
        auto r = co_await (*echo)->Read(asio::buffer(buf));
        if (!r) break;
        if (!co_await (*echo)->Write(asio::buffer(buf.data(), *r))) break;
      }
    });

    auto paused = *client->OpenStream();
    co_await ExpectWrite(*paused, "GET /video");
    co_await Sleep(5ms);  // the bulk is on its way
    auto fresh = *client->OpenStream();
    fresh->SetReadDeadline(DeadlineIn(5s));
    co_await ExpectWrite(*fresh, "ping");
    std::string answer(4, '\0');
    auto r = co_await ReadFull(*fresh, asio::buffer(answer));
    EXPECT_TRUE(r && answer == "ping") << (r ? answer : r.error().message);
    fresh->Close();

    co_await ExpectAll(*paused, bulk);
    co_await Shutdown(*client);
    EXPECT_TRUE(co_await Ended(*server));
  });
}

// A reader that stops with more than its pipe's bound waiting loses its stream, not the
// session: the peer gets a reset, the reader the data that came (never more than the bound
// and a frame) and then an error, writes to the stream fail, and the other streams carry on.
TEST(MuxSession, AStreamPastItsBoundIsResetAndTheOthersLive) {
  LogCapture log;
  mvtest::Run([&](Executor ex) -> awaitable<void> {
    auto [carrier, peer] = NewBytePipe(ex, 0);
    auto client = mux::NewClient(std::make_shared<TaskGroup>(ex), carrier);
    client->session()->SetStreamHold(20ms);
    auto stalled = *client->OpenStream();
    auto other = *client->OpenStream();
    const std::string piece = Pattern(6, 65535);
    const std::size_t bound = kBytePipeLimit + kMuxStreamOverflow;
    for (std::size_t sent = 0; sent <= bound + piece.size(); sent += piece.size())
      co_await SendFrame(*peer, 1, flagPsh, piece);
    co_await SendFrame(*peer, 2, flagPsh | flagFin, "still here");
    // The fault fails the test rather than hangs it.
    for (Conn* c : {static_cast<Conn*>(peer.get()), static_cast<Conn*>(stalled.get()),
                    static_cast<Conn*>(other.get())})
      c->SetReadDeadline(DeadlineIn(5s));
    co_await ExpectFrame(*peer, 1, flagRst, "");

    co_await ExpectAll(*other, "still here");
    std::string got = co_await ReadAll(*stalled);
    const std::string tail = "<error: stream reset: its reader fell behind>";
    EXPECT_TRUE(got.ends_with(tail)) << got.substr(got.size() - std::min<std::size_t>(60, got.size()));
    CO_ASSERT_TRUE(got.ends_with(tail));
    got.resize(got.size() - tail.size());
    EXPECT_LE(got.size(), bound + kMuxMaxData);
    EXPECT_GE(got.size(), static_cast<std::size_t>(kBytePipeLimit));
    std::string want;
    while (want.size() < got.size()) want += piece;
    EXPECT_TRUE(got == want) << got.size();
    auto w = co_await stalled->Write(asio::buffer("x", 1));
    EXPECT_TRUE(w.err && w.err->Is(ErrorKind::closed));
    stalled->Close();  // sends nothing more: the peer has its reset

    // More data for the reset stream draws the usual reset; the session lives on.
    co_await SendFrame(*peer, 1, flagPsh, "late");
    co_await ExpectFrame(*peer, 1, flagRst, "");
    auto next = *client->OpenStream();
    co_await ExpectWrite(*next, "on");
    co_await ExpectFrame(*peer, 3, flagSyn | flagPsh, "on");
    EXPECT_FALSE(client->session()->ended());
    co_await Shutdown(*client);
  });
  EXPECT_TRUE(log.Contains("[mux] stream 1 reset")) << "no reset logged";
}

// A reader that keeps taking, however far behind, keeps its stream: past the bound the loop
// waits for it rather than reset it.
TEST(MuxSession, AReaderThatKeepsTakingKeepsItsStream) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto [carrier, peer] = NewBytePipe(ex, 0);
    auto client = mux::NewClient(std::make_shared<TaskGroup>(ex), carrier);
    client->session()->SetStreamHold(2s);  // far longer than a read takes here
    auto slow = *client->OpenStream();
    const std::string piece = Pattern(7, 65535);
    constexpr int kPieces = 40;  // twice the bound
    std::string burst;
    for (int i = 0; i < kPieces; ++i) burst += FrameBytes(1, flagPsh, piece);
    burst += FrameBytes(1, flagFin, "");
    co_await ExpectWrite(*peer, burst);
    std::string got;
    std::vector<char> buf(65535);
    for (;;) {
      co_await Sleep(1ms);
      auto r = co_await slow->Read(asio::buffer(buf));
      if (!r) {
        EXPECT_TRUE(r.error().Is(ErrorKind::eof)) << r.error().message;
        break;
      }
      got.append(buf.data(), *r);
    }
    EXPECT_EQ(got.size(), kPieces * piece.size());
    co_await Shutdown(*client);
  });
}

// The peer resets a stream: its user reads what came, then end of stream, and its writes
// fail rather than go out for the peer to reset again.
TEST(MuxSession, AStreamThePeerResetsTakesNoMoreWrites) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto [carrier, peer] = NewBytePipe(ex, 0);
    auto client = mux::NewClient(std::make_shared<TaskGroup>(ex), carrier);
    auto s = *client->OpenStream();
    co_await ExpectWrite(*s, "hello");
    co_await ExpectFrame(*peer, 1, flagSyn | flagPsh, "hello");
    co_await SendFrame(*peer, 1, flagPsh | flagRst, "bye");
    co_await ExpectAll(*s, "bye");
    auto w = co_await s->Write(asio::buffer("x", 1));
    EXPECT_TRUE(w.err && w.err->Is(ErrorKind::closed));
    s->Close();
    auto next = *client->OpenStream();
    co_await ExpectWrite(*next, "n");
    co_await ExpectFrame(*peer, 2, flagSyn | flagPsh, "n");  // nothing for stream 1 came first
    co_await Shutdown(*client);
  });
}

TEST(MuxStream, DeadlinesAndAFailedFirstFrameStillOpensTheStream) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto [carrier, peer] = NewBytePipe(ex, 0);
    auto client = mux::NewClient(std::make_shared<TaskGroup>(ex), carrier);
    auto s = *client->OpenStream();

    std::array<char, 8> scratch{};
    s->SetReadDeadline(Clock::now() - 1s);
    auto r = co_await s->Read(asio::buffer(scratch));
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().IsTimeout());

    s->SetWriteDeadline(Clock::now() - 1s);
    auto w = co_await s->Write(asio::buffer("lost", 4));
    EXPECT_EQ(w.n, 0u);
    EXPECT_TRUE(w.err && w.err->IsTimeout());
    // Nothing reached the peer, so the next frame must still be the opening one.
    s->SetDeadline(kNoDeadline);
    co_await ExpectWrite(*s, "hello");
    co_await ExpectFrame(*peer, 1, flagSyn | flagPsh, "hello");
    co_await SendFrame(*peer, 1, flagPsh, "hi");
    std::array<char, 8> buf{};
    r = co_await s->Read(asio::buffer(buf));
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(std::string(buf.data(), *r), "hi");
    co_await Shutdown(*client);
  });
}

// A write of 70000 bytes goes out as frames of 65535 and 4465 bytes in one carrier write.
// When the carrier write fails, the stream counts the frames that went out whole, and the
// session ends whatever the count: a TLS or AEAD layer below that failed part way reports
// no bytes written and fails every later write, so a count that ends on a frame boundary
// does not mean the carrier is still of use.
TEST(MuxSession, AFailedCarrierWriteCountsWholeFramesAndEndsTheSession) {
  struct Case {
    std::size_t cutAt;
    std::size_t written;
  };
  const std::size_t first = kMuxHeaderLen + kMuxMaxData;
  for (const Case c : {Case{0, 0}, Case{3, 0}, Case{first, kMuxMaxData},
                       Case{first + 3, kMuxMaxData}}) {
    mvtest::Run([c](Executor ex) -> awaitable<void> {
      auto [pipeEnd, peer] = NewBytePipe(ex, 0);
      auto carrier = std::make_shared<HookConn>(pipeEnd);
      carrier->cutWrite = 0;
      carrier->cutAt = c.cutAt;
      auto client = mux::NewClient(std::make_shared<TaskGroup>(ex), carrier);
      auto s = *client->OpenStream();
      auto other = *client->OpenStream();
      const std::string big = Pattern(5, 70000);
      WriteResult w = co_await s->Write(asio::buffer(big));
      EXPECT_EQ(w.n, c.written) << c.cutAt;
      EXPECT_TRUE(w.err.has_value());

      // No new stream is handed out from now on, so the tunnel gets replaced.
      auto opened = client->OpenStream();
      CO_ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().kind, ErrorKind::eof);
      EXPECT_TRUE(co_await Ended(*client->session())) << c.cutAt;
      w = co_await other->Write(asio::buffer("x", 1));
      EXPECT_TRUE(w.err.has_value());
      // The peer got what the carrier passed on, then the end.
      std::string got = co_await ReadAll(*peer);
      EXPECT_EQ(got.size(), c.cutAt);
      other->Close();
      s->Close();
    });
  }
}

// A stream's write deadline is its own: it bounds the wait for a turn on the carrier, and
// a carrier write already under way is not cut short for it, since a frame cut short would
// end the carrier of every stream.
TEST(MuxStream, AWriteDeadlineFailsOnlyThatStreamsWrite) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    // The carrier takes one chunk and then waits for its peer, which reads nothing yet.
    auto [carrier, peer] = NewBytePipe(ex, 1);
    auto client = mux::NewClient(std::make_shared<TaskGroup>(ex), carrier);
    auto busy = *client->OpenStream();
    auto late = *client->OpenStream();
    co_await ExpectWrite(*busy, "first");
    busy->SetWriteDeadline(DeadlineIn(10ms));
    std::optional<WriteResult> busyDone;
    Spawn(ex, [&, busy]() -> awaitable<void> {
      busyDone = co_await busy->Write(asio::buffer("second", 6));
    });
    co_await Sleep(1ms);

    late->SetWriteDeadline(DeadlineIn(10ms));
    WriteResult w = co_await late->Write(asio::buffer("lost", 4));
    EXPECT_EQ(w.n, 0u);
    EXPECT_TRUE(w.err && w.err->IsTimeout());
    co_await Sleep(20ms);  // past the deadline of `busy` too
    EXPECT_FALSE(busyDone.has_value());
    EXPECT_FALSE(client->session()->ended());

    // The carrier drains: the frame under way went out whole, the timed-out one never did,
    // so the next frame of `late` opens its stream.
    co_await ExpectFrame(*peer, 1, flagSyn | flagPsh, "first");
    co_await ExpectFrame(*peer, 1, flagPsh, "second");
    for (int i = 0; i < 5000 && !busyDone; ++i) co_await Sleep(1ms);
    CO_ASSERT_TRUE(busyDone.has_value());
    EXPECT_TRUE(*busyDone);
    late->SetWriteDeadline(kNoDeadline);
    co_await ExpectWrite(*late, "on time");
    co_await ExpectFrame(*peer, 2, flagSyn | flagPsh, "on time");
    auto again = client->OpenStream();
    EXPECT_TRUE(again);
    co_await Shutdown(*client);
  });
}

// The carrier of a real tunnel: TLS inside the AEAD stream, over an in-memory pipe that
// takes `limit` bytes ahead of its reader. Returns the client's TLS connection and the
// proxy's, handshaken.
awaitable<std::pair<ConnPtr, ConnPtr>> TlsOverAead(Executor ex, int limit) {
  static const mvtest::KeyPair ca = mvtest::MakeCa("mux test ca");
  static const mvtest::KeyPair leaf = mvtest::MakeLeaf(ca, {"proxy.test"});
  const std::vector<std::uint8_t> key(32, 7);
  auto cipher = shadow::PickCipher("AEAD_CHACHA20_POLY1305", key, "");
  auto clientCtx = NewTlsClientContext(TlsTrust::Roots(ca.certPem));
  auto serverCtx = NewTlsServerContext(leaf.certPem, leaf.keyPem);
  EXPECT_TRUE(cipher && clientCtx && serverCtx);
  auto [nearEnd, farEnd] = NewBytePipe(ex, limit);
  ConnPtr nearAead = (*cipher)->StreamConn(nearEnd);
  ConnPtr farAead = (*cipher)->StreamConn(farEnd);
  auto proxy = std::make_shared<ConnPtr>();
  WaitGroup wg(ex);
  wg.Add();
  Spawn(ex, [&wg, proxy, farAead, ctx = *serverCtx]() -> awaitable<void> {
    auto tls = co_await TlsServer(farAead, ctx);
    if (tls) *proxy = *tls;
    wg.Done();
  });
  auto tls = co_await TlsClient(nearAead, *clientCtx, "proxy.test");
  co_await wg.Wait();
  EXPECT_TRUE(tls && *proxy);
  co_return std::pair<ConnPtr, ConnPtr>(tls ? ConnPtr(*tls) : nullptr, *proxy);
}

// Through the real carrier stack: a proxy that stops reading makes the carrier write wait
// until the session's limit, which fails the AEAD stream and TLS for good, and TLS reports
// no byte written. The session ends all the same, so the tunnel gets replaced.
TEST(MuxSession, ACarrierThatStopsTakingWritesEndsTheSession) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    // The pipe below takes one chunk ahead of the proxy, which reads nothing more.
    auto [carrier, proxy] = co_await TlsOverAead(ex, 1);
    CO_ASSERT_TRUE(carrier && proxy);
    auto client = mux::NewClient(std::make_shared<TaskGroup>(ex), carrier);
    client->session()->SetCarrierWriteTimeout(50ms);
    auto s = *client->OpenStream();
    co_await ExpectWrite(*s, "fills the carrier");
    const std::string big = Pattern(6, 100000);
    WriteResult w = co_await s->Write(asio::buffer(big));
    EXPECT_EQ(w.n, 0u);
    CO_ASSERT_TRUE(w.err.has_value());
    EXPECT_TRUE(w.err->IsTimeout()) << w.err->message;

    auto opened = client->OpenStream();
    EXPECT_FALSE(opened);
    EXPECT_TRUE(co_await Ended(*client->session()));
    s->Close();
    proxy->Close();
  });
}

TEST(MuxServer, AcceptsStreamsThePeerOpensInOrder) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto [carrier, peer] = NewBytePipe(ex, 0);
    auto server = mux::NewServer(std::make_shared<TaskGroup>(ex), carrier);
    co_await SendFrame(*peer, 3, flagSyn | flagPsh, "hi");
    co_await SendFrame(*peer, 3, flagFin, "");
    co_await SendFrame(*peer, 4, flagSyn | flagPsh, "there");

    auto a = co_await server->Accept();
    CO_ASSERT_TRUE(a);
    EXPECT_EQ((*a)->id(), 3u);
    co_await ExpectAll(**a, "hi");
    auto b = co_await server->Accept();
    CO_ASSERT_TRUE(b);
    EXPECT_EQ((*b)->id(), 4u);
    co_await ExpectWrite(**b, "back");
    co_await ExpectFrame(*peer, 4, flagPsh, "back");  // no Syn

    // An acceptor that waits learns of the end.
    std::optional<Result<std::shared_ptr<mux::Stream>>> late;
    Spawn(ex, [&, server]() -> awaitable<void> { late = co_await server->Accept(); });
    co_await Sleep(1ms);
    peer->Close();
    CO_ASSERT_TRUE(co_await Ended(*server));
    co_await Sleep(1ms);
    CO_ASSERT_TRUE(late.has_value());
    EXPECT_FALSE(*late);
    auto again = co_await server->Accept();
    EXPECT_FALSE(again);
    (*b)->Close();
  });
}

// The peer opens two streams and sends each more than its pipe holds before anybody accepts:
// the pipes go past their limits, and the acceptors that come then still get both streams and
// every byte.
TEST(MuxServer, StreamsThatFillTheirPipesBeforeTheyAreAcceptedAreAccepted) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto [carrier, peer] = NewBytePipe(ex, 0);
    auto server = mux::NewServer(std::make_shared<TaskGroup>(ex), carrier);
    const std::string a = Pattern(1, 4 * 60000), b = Pattern(2, 4 * 60000);
    std::string burst;
    for (std::uint32_t id : {1u, 2u}) {
      const std::string& data = id == 1 ? a : b;
      for (std::size_t off = 0; off < data.size(); off += 60000)
        burst += FrameBytes(id, off == 0 ? flagSyn | flagPsh : flagPsh, data.substr(off, 60000));
      burst += FrameBytes(id, flagFin, "");
    }
    co_await ExpectWrite(*peer, burst);
    co_await Sleep(1ms);  // the loop has queued the frames

    std::string gotA, gotB;
    WaitGroup wg(ex);
    wg.Add(2);
    for (std::string* got : {&gotA, &gotB}) {
      auto st = co_await server->Accept();
      CO_ASSERT_TRUE(st);
      Spawn(ex, [&wg, got, st = *st]() -> awaitable<void> {
        *got = co_await ReadAll(*st);
        wg.Done();
      });
    }
    co_await wg.Wait();
    EXPECT_TRUE(gotA == a) << gotA.size();
    EXPECT_TRUE(gotB == b) << gotB.size();
    peer->Close();
    EXPECT_TRUE(co_await Ended(*server));
  });
}

// An acceptor whose caller gave up takes no stream: the next one the peer opens goes to the
// next acceptor. The second Accept is bounded, so the fault fails the test rather than hangs.
TEST(MuxServer, ACancelledAcceptTakesNoStream) {
  using namespace asio::experimental::awaitable_operators;
  struct Case {
    const char* what;
    std::function<awaitable<void>(Executor, Session&)> cancelledAccept;
  };
  const Case cases[] = {
      {"its task is cancelled",
       [](Executor ex, Session& server) -> awaitable<void> {
         TaskGroup acceptors(ex);
         bool started = false;
         acceptors.Spawn([&]() -> awaitable<void> {
           started = true;
           co_await server.Accept();
         });
         // Accept registers before its first wait, so a task that has started waits in it.
         EXPECT_TRUE(co_await mvtest::WaitFor([&] { return started; }));
         co_await acceptors.CancelAndWait();
       }},
      {"it loses a race to a timer",
       [](Executor, Session& server) -> awaitable<void> {
         auto r = co_await (server.Accept() || Sleep(1ms));
         EXPECT_EQ(r.index(), 1u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mvtest::Run([&](Executor ex) -> awaitable<void> {
      auto [carrier, peer] = NewBytePipe(ex, 0);
      auto server = mux::NewServer(std::make_shared<TaskGroup>(ex), carrier);
      co_await c.cancelledAccept(ex, *server);

      co_await SendFrame(*peer, 5, flagSyn | flagPsh, "after");
      auto next = co_await (server->Accept() || Sleep(5s));
      EXPECT_EQ(next.index(), 0u) << "the stream went to the cancelled acceptor";
      if (next.index() == 0) {
        auto& st = std::get<0>(next);
        CO_ASSERT_TRUE(st);
        EXPECT_EQ((*st)->id(), 5u);
        co_await SendFrame(*peer, 5, flagFin, "");
        co_await ExpectAll(**st, "after");
        (*st)->Close();
      }
      peer->Close();
      EXPECT_TRUE(co_await Ended(*server));
    });
  }
}

struct EchoCase {
  std::string name;
  bool tcp;
  bool memPipe;
};

class MuxEcho : public testing::TestWithParam<EchoCase> {};

TEST_P(MuxEcho, ManyConcurrentStreamsCarryExactBytesBothWays) {
  const EchoCase tc = GetParam();
  mvtest::Run([&](Executor ex) -> awaitable<void> {
    ConnPtr nearEnd, farEnd;
    if (tc.tcp) {
      std::tie(nearEnd, farEnd) = co_await mvtest::TcpPair();
    } else {
      std::tie(nearEnd, farEnd) = NewBytePipe(ex, kBytePipeLimit);
    }
    auto client = mux::NewClient(std::make_shared<TaskGroup>(ex), nearEnd, tc.memPipe);
    auto server = mux::NewServer(std::make_shared<TaskGroup>(ex), farEnd, tc.memPipe);

    int accepted = 0;
    bool acceptEnded = false;
    Spawn(ex, [&, server]() -> awaitable<void> {
      for (;;) {
        auto st = co_await server->Accept();
        if (!st) break;
        ++accepted;
        Spawn(ex, [st = *st]() -> awaitable<void> {  // echo until the client closes
          std::vector<char> buf(50000);
          for (;;) {
            auto r = co_await st->Read(asio::buffer(buf));
            if (!r) break;
            WriteResult w = co_await st->Write(asio::buffer(buf.data(), *r));
            if (!w) break;
          }
          st->Close();
        });
      }
      acceptEnded = true;
    });

    constexpr int kStreams = 24;
    WaitGroup wg(ex);
    wg.Add(kStreams);
    for (int i = 0; i < kStreams; ++i) {
      auto st = client->OpenStream();
      CO_ASSERT_TRUE(st);
      auto sent = std::make_shared<std::string>(Pattern(i, 1 + i * 41'000));
      Spawn(ex, [st = *st, sent, i]() -> awaitable<void> {
        std::size_t piece = 1000 + i * 9001 % 90'000, off = 0;
        while (off < sent->size()) {
          std::size_t n = std::min(piece, sent->size() - off);
          WriteResult w = co_await st->Write(asio::buffer(sent->data() + off, n));
          EXPECT_TRUE(w);
          off += n;
        }
      });
      Spawn(ex, [&wg, st = *st, sent]() -> awaitable<void> {
        std::string got;
        std::vector<char> buf(30000);
        while (got.size() < sent->size()) {
          auto r = co_await st->Read(asio::buffer(buf));
          if (!r) break;
          got.append(buf.data(), *r);
        }
        EXPECT_TRUE(got == *sent) << "stream " << st->id() << ": " << got.size() << " of "
                                  << sent->size() << " bytes";
        st->Close();
        wg.Done();
      });
    }
    co_await wg.Wait();
    EXPECT_EQ(accepted, kStreams);
    client->Close();
    CO_ASSERT_TRUE(co_await Ended(*server));
    co_await Sleep(1ms);
    EXPECT_TRUE(acceptEnded);
  });
}

INSTANTIATE_TEST_SUITE_P(Carriers, MuxEcho,
                         testing::Values(EchoCase{"tcp", true, true},
                                         EchoCase{"pipe", false, true},
                                         EchoCase{"tcp_unbuffered_pipes", true, false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace mv::mux
