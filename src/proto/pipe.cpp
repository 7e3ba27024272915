#include "proto/pipe.hpp"

#include "base/log.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cstring>
#include <limits>
#include <list>
#include <optional>

namespace mv {

namespace {

Error BrokenPipe() {
  return {ErrorKind::closed, "write: broken pipe", 0,
          make_error_code(boost::system::errc::broken_pipe)};
}

bool Passed(TimePoint deadline) { return deadline != kNoDeadline && deadline <= Clock::now(); }

}  // namespace

namespace detail {

// Says in the log that a buffer of the pipe has filled, at most once per `interval` for both
// directions together: a fast download fills its buffer again after every chunk taken, and
// one line a second tells as much as hundreds.
struct FullNotice {
  Duration interval;
  std::optional<TimePoint> last;

  void Note(std::size_t size) {
    const TimePoint now = Clock::now();
    if (last && now - *last < interval) return;
    last = now;
    Log("buffer too large: %d bytes", size);
  }
};

// One direction of a pipe. Its queue is changed only by the calls of its two endpoints, all
// on one loop, so it is a state machine rather than a task: a writer that finds room or a
// waiting reader completes at once, and only a write into a full buffer or a read from an
// empty one waits.
struct PipeBuf : std::enable_shared_from_this<PipeBuf> {
  using ReadHandler = asio::any_completion_handler<void(Result<std::size_t>)>;
  using WriteHandler = asio::any_completion_handler<void(WriteResult)>;

  struct Reader {
    std::uint64_t id;
    asio::mutable_buffer buf;
    bool peek;  // a readiness wait: it takes nothing and leaves the chunk queued
    ReadHandler handler;
    std::unique_ptr<asio::steady_timer> timer;
  };
  struct Writer {
    std::uint64_t id;
    PipeChunk chunk;
    std::size_t room;  // it goes in while fewer bytes than this are queued
    WriteHandler handler;
    std::unique_ptr<asio::steady_timer> timer;
  };

  PipeBuf(Executor e, int l, std::shared_ptr<FullNotice> n)
      : ex(std::move(e)), limit(l), fullNotice(std::move(n)) {}

  Executor ex;
  int limit;
  std::shared_ptr<FullNotice> fullNotice;  // shared by the pipe's two directions
  bool wasFull = false;
  std::size_t size = 0;  // bytes in `pending`
  // Accepted and not yet taken, oldest first. A list, because an empty deque still holds a
  // 512-byte block, and most pipes (a stream of every idle connection) are empty.
  std::list<PipeChunk> pending;
  PipeChunk rest;                 // the chunk a reader took last ...
  std::size_t restOff = 0;        // ... and how much of it has been read
  bool ended = false;
  std::optional<Error> endError;  // what readers get once the queue is drained; none: EOF
  Error EndError() const { return endError ? *endError : Error::Eof(); }
  TimePoint readDeadline{};
  TimePoint writeDeadline{};
  // Readers wait only while `pending` is empty and writers only while the buffer is full,
  // so at most one of these lists is non-empty.
  std::list<Reader> readers;
  std::list<Writer> writers;
  std::uint64_t nextId = 0;

  bool Full() const { return limit > 0 && size >= static_cast<std::size_t>(limit); }
  // What a writer may fill the queue to, unless it asks for more.
  std::size_t Room() const {
    return limit > 0 ? static_cast<std::size_t>(limit) : std::numeric_limits<std::size_t>::max();
  }

  // A queue that becomes full says so (a reader that stops reading shows up in the log this
  // way); one that stays full across a change does not say it again.
  void NoteIfFilled() {
    const bool full = Full();
    if (full && !wasFull) fullNotice->Note(size);
    wasFull = full;
  }

  template <class H, class V>
  void Complete(H handler, V value) {
    asio::post(ex, asio::append(std::move(handler), std::move(value)));
  }

  bool HasRest() const { return restOff < rest.size(); }

  std::size_t CopyRest(asio::mutable_buffer b) {
    std::size_t n = std::min(b.size(), rest.size() - restOff);
    if (n) std::memcpy(b.data(), rest.data() + restOff, n);
    restOff += n;
    if (restOff == rest.size()) {
      rest = PipeChunk();
      restOff = 0;
    }
    return n;
  }

  // The oldest queued chunk becomes `rest`; the room it frees lets waiting writers in.
  std::size_t Take(asio::mutable_buffer b) {
    rest = std::move(pending.front());
    restOff = 0;
    pending.pop_front();
    size -= rest.size();
    NoteIfFilled();
    while (!writers.empty() && size < std::max(writers.front().room, Room())) {
      Writer w = std::move(writers.front());
      writers.pop_front();
      std::size_t n = w.chunk.size();
      Queue(std::move(w.chunk));
      Complete(std::move(w.handler), WriteResult{n, std::nullopt});
    }
    return CopyRest(b);
  }

  void Queue(PipeChunk c) {
    size += c.size();
    pending.push_back(std::move(c));
    NoteIfFilled();
  }

  // A chunk is accepted while the buffer is below `room` (at least its limit) and nobody
  // queues before it.
  bool CanAccept(std::size_t room) const { return writers.empty() && size < room; }
  bool CanAccept() const { return CanAccept(Room()); }

  // The reader that waits (pending is empty then), taken off the list. The chunk handed to
  // it is accepted and taken at once, which leaves the queue as it was; a chunk as large as
  // the limit fills the queue for that moment.
  Reader PopReader(std::size_t n) {
    if (limit > 0 && n >= static_cast<std::size_t>(limit)) fullNotice->Note(n);
    Reader r = std::move(readers.front());
    readers.pop_front();
    return r;
  }

  // Whether a reader waits with a buffer that a write can fill directly.
  bool ReaderTakes() const { return !readers.empty() && !readers.front().peek; }

  // The caller's bytes go straight into the reader's buffer; only what does not fit is
  // copied into `rest`.
  void Deliver(const std::uint8_t* src, std::size_t n) {
    Reader r = PopReader(n);
    std::size_t got = std::min(n, r.buf.size());
    if (got) std::memcpy(r.buf.data(), src, got);
    if (got < n) {
      rest = PipeChunk(n - got);
      restOff = 0;
      std::memcpy(rest.data(), src + got, n - got);
    }
    Complete(std::move(r.handler), Result<std::size_t>(got));
    ServeFromRest();
  }

  void Accept(PipeChunk c) {
    if (!ReaderTakes()) {
      Queue(std::move(c));
      WakePeekers();
      return;
    }
    Reader r = PopReader(c.size());
    rest = std::move(c);
    restOff = 0;
    Complete(std::move(r.handler), Result<std::size_t>(CopyRest(r.buf)));
    ServeFromRest();
  }

  // One reader at a time is the rule; should a second one wait too, it takes what the
  // first left rather than be overtaken by the next chunk.
  void ServeFromRest() {
    while (!readers.empty() && HasRest()) {
      Reader r = std::move(readers.front());
      readers.pop_front();
      Complete(std::move(r.handler), Result<std::size_t>(r.peek ? 0 : CopyRest(r.buf)));
    }
  }

  // Readiness waits that find bytes queued return; their Read takes them.
  void WakePeekers() {
    while (!readers.empty() && readers.front().peek) {
      Reader r = std::move(readers.front());
      readers.pop_front();
      Complete(std::move(r.handler), Result<std::size_t>(0));
    }
  }

  std::unique_ptr<asio::steady_timer> TimerFor(TimePoint deadline, std::uint64_t id, bool read) {
    if (deadline == kNoDeadline) return nullptr;
    auto t = std::make_unique<asio::steady_timer>(ex, deadline);
    t->async_wait([self = shared_from_this(), id, read](error_code ec) {
      if (!ec) self->Expire(id, read);
    });
    return t;
  }

  template <class Handler>
  void WaitRead(asio::mutable_buffer b, bool peek, TimePoint deadline, Handler handler) {
    std::uint64_t id = nextId++;
    auto slot = asio::get_associated_cancellation_slot(handler);
    readers.push_back(Reader{id, b, peek, std::move(handler), TimerFor(deadline, id, true)});
    WatchCancel(slot, id, true);
  }

  template <class Handler>
  void WaitWrite(PipeChunk c, TimePoint deadline, std::size_t room, Handler handler) {
    std::uint64_t id = nextId++;
    auto slot = asio::get_associated_cancellation_slot(handler);
    writers.push_back(
        Writer{id, std::move(c), room, std::move(handler), TimerFor(deadline, id, false)});
    WatchCancel(slot, id, false);
  }

  // The waiting task's cancellation (its owner ending it) takes the waiter off its list.
  // Assigned once the handler is stored: wrapping it installs a handler of its own in the
  // slot, which this one replaces.
  void WatchCancel(asio::cancellation_slot slot, std::uint64_t id, bool read) {
    if (!slot.is_connected()) return;
    slot.assign([weak = weak_from_this(), id, read](asio::cancellation_type) {
      if (auto self = weak.lock()) self->Finish(id, read, AbortedError());
    });
  }

  static Error AbortedError() { return Error::FromCode(asio::error::operation_aborted); }

  void Expire(std::uint64_t id, bool read) { Finish(id, read, TimeoutError()); }

  void Finish(std::uint64_t id, bool read, Error err) {
    auto fire = [&](auto& list, auto result) {
      auto it = std::find_if(list.begin(), list.end(), [id](auto& w) { return w.id == id; });
      if (it == list.end()) return;
      auto h = std::move(it->handler);
      list.erase(it);
      Complete(std::move(h), std::move(result));
    };
    if (read) fire(readers, Result<std::size_t>(Fail(err)));
    else fire(writers, WriteResult{0, err});
  }

  // Waiting writers learn that their chunk was not taken; waiting readers find nothing
  // queued, so they get end of stream. Queued chunks stay for readers to drain.
  // Readers get `why` after the queued chunks; without one, end of stream.
  void End(std::optional<Error> why = std::nullopt) {
    if (ended) return;
    ended = true;
    endError = std::move(why);
    auto ws = std::move(writers);
    writers.clear();
    for (auto& w : ws) Complete(std::move(w.handler), WriteResult{0, BrokenPipe()});
    auto rs = std::move(readers);
    readers.clear();
    for (auto& r : rs) Complete(std::move(r.handler), Result<std::size_t>(Fail(EndError())));
  }

  void LiftLimit() {
    limit = 0;
    while (!writers.empty()) {
      Writer w = std::move(writers.front());
      writers.pop_front();
      const std::size_t n = w.chunk.size();
      Accept(std::move(w.chunk));
      Complete(std::move(w.handler), WriteResult{n, std::nullopt});
    }
  }

  // The outcome of a write that needs no wait, if it has one.
  std::optional<WriteResult> Refuse(TimePoint deadline) const {
    if (ended) return WriteResult{0, BrokenPipe()};
    if (Passed(deadline)) return WriteResult{0, TimeoutError()};
    return std::nullopt;
  }
};

}  // namespace detail

BytePipeConn::BytePipeConn(Executor ex, std::shared_ptr<detail::PipeBuf> rBuf,
                           std::shared_ptr<detail::PipeBuf> wBuf)
    : ex_(std::move(ex)), r_(std::move(rBuf)), w_(std::move(wBuf)) {}

// Pending calls keep their endpoint alive, so this runs only when none is left; ending the
// pipe lets the other end drain and see end of stream rather than wait for ever.
BytePipeConn::~BytePipeConn() { Close(); }

awaitable<Result<std::size_t>> BytePipeConn::Read(asio::mutable_buffer b) {
  auto self = shared_from_this();
  detail::PipeBuf& q = *r_;
  if (q.HasRest()) co_return q.CopyRest(b);
  const TimePoint deadline = q.readDeadline;
  if (Passed(deadline)) co_return Fail(TimeoutError());
  if (!q.pending.empty()) co_return q.Take(b);
  if (q.ended) co_return Fail(q.EndError());
  if (b.size() == 0) co_return std::size_t{0};
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                          void(Result<std::size_t>)>(
      [&q, b, deadline](auto handler) { q.WaitRead(b, false, deadline, std::move(handler)); },
      asio::use_awaitable);
}

awaitable<Result<std::size_t>> BytePipeConn::ReadQueued(asio::mutable_buffer b) {
  auto self = shared_from_this();
  auto first = co_await Read(b);
  if (!first) co_return first;
  detail::PipeBuf& q = *r_;
  std::size_t n = *first;
  while (n < b.size() && (q.HasRest() || !q.pending.empty()))
    n += q.HasRest() ? q.CopyRest(b + n) : q.Take(b + n);
  co_return n;
}

awaitable<Result<void>> BytePipeConn::WaitReadable() {
  auto self = shared_from_this();
  detail::PipeBuf& q = *r_;
  if (q.HasRest() || !q.pending.empty()) co_return Result<void>{};
  const TimePoint deadline = q.readDeadline;
  if (Passed(deadline)) co_return Fail(TimeoutError());
  if (q.ended) co_return Fail(q.EndError());
  auto woken = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                             void(Result<std::size_t>)>(
      [&q, deadline](auto handler) { q.WaitRead({}, true, deadline, std::move(handler)); },
      asio::use_awaitable);
  if (!woken) co_return Fail(woken.error());
  co_return Result<void>{};
}

awaitable<WriteResult> BytePipeConn::Write(asio::const_buffer b) {
  auto self = shared_from_this();
  detail::PipeBuf& q = *w_;
  const TimePoint deadline = q.writeDeadline;
  if (auto refused = q.Refuse(deadline)) co_return *refused;
  // An empty chunk would reach the reader as a read of no bytes, which no Conn reader
  // expects; it is accepted and dropped instead.
  if (b.size() == 0) co_return WriteResult{0, std::nullopt};
  const auto* src = static_cast<const std::uint8_t*>(b.data());
  if (q.CanAccept() && q.ReaderTakes()) {
    // Straight from the caller's bytes into the reader's buffer: no chunk to copy through.
    q.Deliver(src, b.size());
    co_return WriteResult{b.size(), std::nullopt};
  }
  PipeChunk c(b.size());
  if (b.size()) std::memcpy(c.data(), src, b.size());
  if (q.CanAccept()) {
    q.Accept(std::move(c));
    co_return WriteResult{b.size(), std::nullopt};
  }
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(WriteResult)>(
      [&q, &c, deadline](auto handler) {
        q.WaitWrite(std::move(c), deadline, q.Room(), std::move(handler));
      },
      asio::use_awaitable);
}

awaitable<WriteResult> BytePipeConn::WriteChunk(PipeChunk c) {
  return WriteChunkWithin(std::move(c), w_->Room());
}

awaitable<WriteResult> BytePipeConn::WriteChunkWithin(PipeChunk c, std::size_t bound) {
  auto self = shared_from_this();
  detail::PipeBuf& q = *w_;
  const TimePoint deadline = q.writeDeadline;
  if (auto refused = q.Refuse(deadline)) co_return *refused;
  const std::size_t n = c.size();
  if (n == 0) co_return WriteResult{0, std::nullopt};  // dropped, as in Write
  bound = std::max(bound, q.Room());
  if (q.CanAccept(bound)) {
    q.Accept(std::move(c));
    co_return WriteResult{n, std::nullopt};
  }
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(WriteResult)>(
      [&q, &c, deadline, bound](auto handler) {
        q.WaitWrite(std::move(c), deadline, bound, std::move(handler));
      },
      asio::use_awaitable);
}

void BytePipeConn::Close() {
  r_->End();
  w_->End();
}

void BytePipeConn::CloseWithError(Error why) {
  r_->End();
  w_->End(std::move(why));
}

void BytePipeConn::LiftWriteLimit() { w_->LiftLimit(); }

void BytePipeConn::SetReadDeadline(TimePoint t) { r_->readDeadline = t; }
void BytePipeConn::SetWriteDeadline(TimePoint t) { w_->writeDeadline = t; }

std::pair<std::shared_ptr<BytePipeConn>, std::shared_ptr<BytePipeConn>> NewBytePipe(
    const Executor& ex, int limit, Duration fullLogInterval) {
  auto notice = std::make_shared<detail::FullNotice>(detail::FullNotice{fullLogInterval, std::nullopt});
  auto ab = std::make_shared<detail::PipeBuf>(ex, limit, notice);  // A writes, B reads
  auto ba = std::make_shared<detail::PipeBuf>(ex, limit, notice);  // B writes, A reads
  return {std::make_shared<BytePipeConn>(ex, ba, ab), std::make_shared<BytePipeConn>(ex, ab, ba)};
}

}  // namespace mv
