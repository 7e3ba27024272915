// A multiplexer session: many byte streams over one carrier connection, without flow control
// or keep-alive of its own. Every frame is written straight to the carrier; received data is
// queued in the stream's in-memory pipe, from which its user reads.
//
// Two tasks per session: the reading task reads frames and hands each to the loop task, which
// handles it. The loop waits for one stream's pipe only briefly: a stream whose user does not
// read (a paused video) would otherwise stall every other stream of the session, and the
// peer, which has no way to learn of it, would go on sending into the stall. A full pipe
// takes data past its limit, up to kMuxStreamOverflow more, without a wait; only past that
// does the loop wait for room, as the carrier's only brake on a sender faster than its
// reader, and a stream whose reader takes nothing for kMuxStreamHold then is reset (the peer
// gets flagRst, the user the queued data and then an error) and the others go on. That
// bounds both a stream's memory and how long it holds the session; a reader that keeps
// taking, however slowly, keeps its stream, and slows the others only once it is that far
// behind. The loop has one inbox for everything it waits on. They, and the tasks that send
// closing frames, belong to the owner's task group: when it cancels them the session ends as
// if its carrier had, and the owner's wait joins them. Without an owner they would wait in
// the session's own queues and keep it alive when the loop stops under them.
#pragma once

#include "base/chan.hpp"
#include "base/task_group.hpp"
#include "net/conn.hpp"
#include "proto/mux_frame.hpp"
#include "proto/mux_write_lock.hpp"

#include <chrono>
#include <deque>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

namespace mv::mux {

class Stream;
class Client;

// Frames of one stream that may share a carrier write: a 64 KiB write is a full frame and a
// one-byte one, and a system call for the second would cost more than the bytes it carries.
inline constexpr std::size_t kMuxWriteFrames = 2;

// What a stream's pipe takes past its limit before the stream is reset. A reader that pauses
// briefly (a scheduling hiccup, a disk write) catches up well within it, and a megabyte per
// stream keeps a session of many stalled streams within memory.
inline constexpr std::size_t kMuxStreamOverflow = 1024 * 1024;

// How long the loop waits for room in a stream's pipe past its overflow before it resets the
// stream: a reader that takes nothing for five seconds, with more than a megabyte waiting,
// has stopped (a paused video), and the other streams have waited long enough. Telling a
// stopped reader from a slow one takes this long: a reader that limits its own rate (curl's
// --limit-rate) pauses for most of a second at times, and half a second reset such a live
// download. Without flow control on the wire the session can only wait, hold unbounded data,
// or reset.
inline constexpr Duration kMuxStreamHold = std::chrono::seconds(5);

// How long a stream's closing frame may wait for its turn on the carrier.
inline constexpr Duration kMuxFinWriteTimeout = std::chrono::seconds(60);

// How long one carrier write may take before the carrier counts as dead.
inline constexpr Duration kMuxCarrierWriteTimeout = std::chrono::seconds(60);

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Use NewClient or NewServer (mux.hpp), which also start the session's tasks.
  Session(std::shared_ptr<TaskGroup> owner, ConnPtr conn, bool isClient, bool memPipe);
  // Starts the tasks in the owner's group; a group that is closing starts none, and the
  // session ends at once.
  void Start();

  // The oldest stream the peer opened that nobody has taken yet, waiting for one if there
  // is none; end of stream once the session has ended. Only an accepting session has them.
  awaitable<Result<std::shared_ptr<Stream>>> Accept();
  // The idle limit (0: none), counted from the last received frame or accepted stream; it
  // takes effect at the loop's next event.
  void SetIdleTime(Duration d) { idle_ = d; }
  // How long the loop waits for room in one stream's pipe before it resets the stream.
  void SetStreamHold(Duration d) { streamHold_ = d; }
  // The limit of one carrier write (0: none); a write that takes longer ends the session.
  void SetCarrierWriteTimeout(Duration d) { carrierWriteTimeout_ = d; }
  // Closes the carrier; the session then ends.
  void Close() {
    closing_ = true;
    conn_->Close();
  }
  bool ended() const { return !streams_.has_value(); }
  const ConnPtr& conn() const { return conn_; }

 private:
  friend class Stream;
  friend class Client;

  struct CarrierEnded {};
  struct IdleExpired {};
  struct Accepted {};  // a waiting stream was taken: for the idle limit, an event
  using StreamReply = Chan<std::shared_ptr<Stream>>;
  using Msg = std::variant<muxFrame, CarrierEnded, IdleExpired, Accepted>;

  Result<std::shared_ptr<Stream>> OpenStream();
  std::shared_ptr<Stream> newStream(std::uint32_t id);
  // Writes `data` (at most kMuxWriteFrames * 65535 bytes) for stream `id` as frames of up
  // to 65535 bytes, with one carrier write under `wlock_`. `flag` is the first frame's; the
  // others do not carry flagSyn. Empty data makes one frame without data. Returns the data
  // bytes of the frames written whole.
  //
  // `deadline` is the writer's own and bounds only its wait for its turn: when it passes
  // first, the write fails with a timeout and nothing of it reaches the carrier. A deadline
  // on the carrier itself would be shared by every stream, and a write it interrupts leaves
  // the carrier unusable (part of a frame sent, or a TLS record or AEAD chunk torn below
  // us, after which those layers fail every write while reporting no partial frame). So the
  // carrier write runs under the session's own limit, and any failed carrier write ends
  // the session: the dispatcher above then replaces the tunnel.
  awaitable<WriteResult> writeFrames(std::uint32_t id, std::uint8_t flag, asio::const_buffer data,
                                     TimePoint deadline);
  void unregister(std::uint32_t id, const Stream* s);
  // Gives up a stream whose reader stopped taking its data.
  void reset(const std::shared_ptr<Stream>& st);

  awaitable<void> loop(std::shared_ptr<Session> self);
  awaitable<void> serveFrames();
  awaitable<void> readLoop(std::shared_ptr<Session> self);
  awaitable<Result<muxFrame>> readFrame();
  // Reads from the carrier until `n` bytes past `rbeg_` are buffered.
  awaitable<Result<void>> fill(std::size_t n);
  awaitable<void> handleFrame(muxFrame f);
  bool handOff();
  // handOff from outside the loop, which then learns of it: for the idle limit, a stream
  // taken is an event.
  void handOffAndTell();
  // Takes an acceptor whose wait has ended off the list. A stream handed to it after its
  // wait was cancelled and before it resumed goes back to the front of the queue.
  void withdraw(const std::shared_ptr<StreamReply>& reply);
  void end();

  Executor ex_;
  std::shared_ptr<TaskGroup> owner_;
  bool isClient_;
  int pipeLimit_;
  std::size_t streamBound_;  // what a stream's pipe takes without a wait
  Duration streamHold_ = kMuxStreamHold;
  std::uint32_t genStreamID_ = 0;  // last id handed out; wraps after 4294967295
  MuxWriteLock wlock_;
  Duration carrierWriteTimeout_ = kMuxCarrierWriteTimeout;
  bool carrierFailed_ = false;  // a carrier write failed; the session is ending
  bool closing_ = false;        // Close ended it: the carrier's end is no news
  std::vector<std::uint8_t> frameBuf_;
  ConnPtr conn_;
  // Live streams; absent once the session has ended. Only the loop thread touches it, so
  // it needs no lock.
  std::optional<std::unordered_map<std::uint32_t, std::shared_ptr<Stream>>> streams_;
  Chan<Msg> inbox_;                                // hand-offs to the loop task
  std::deque<std::shared_ptr<Stream>> waiting_;    // opened by the peer, not yet accepted
  // Callers of Accept that found no stream waiting. They register here directly rather
  // than through the inbox, so that a stream goes to its acceptor without waiting behind
  // the frames queued for the loop. Each leaves however its wait ends: one whose caller was
  // cancelled would take the next stream to nobody.
  std::deque<std::shared_ptr<StreamReply>> acceptors_;
  Duration idle_{};
  std::uint64_t idleGen_ = 0;       // tells the current idle timer from stopped ones
  bool carrierEnded_ = false;       // the reading task has seen the carrier end
  std::shared_ptr<Stream> busy_;    // the stream whose pipe the loop is writing into
  std::vector<std::uint8_t> rbuf_;  // carrier bytes read ahead of the current frame
  std::size_t rbeg_ = 0, rend_ = 0;
  // The stream whose frame the carrier ended in the middle of, if it did.
  std::optional<std::uint32_t> cutStream_;
};

}  // namespace mv::mux
