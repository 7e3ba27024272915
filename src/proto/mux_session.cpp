#include "proto/mux_session.hpp"

#include "base/log.hpp"
#include "proto/mux_stream.hpp"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cstring>

namespace mv::mux {

namespace {
// Carrier bytes read ahead. Reading several frames per call costs a copy of their data, but
// far less than a system call for each.
constexpr std::size_t kReadAhead = 256 * 1024;
}  // namespace

Session::Session(std::shared_ptr<TaskGroup> owner, ConnPtr conn, bool isClient, bool memPipe)
    : ex_(conn->get_executor()),
      owner_(std::move(owner)),
      isClient_(isClient),
      pipeLimit_(memPipe ? kBytePipeLimit : 1),
      streamBound_(static_cast<std::size_t>(pipeLimit_) + kMuxStreamOverflow),
      wlock_(ex_),
      frameBuf_(kMuxWriteFrames * (kMuxHeaderLen + kMuxMaxData)),
      conn_(std::move(conn)),
      streams_(std::in_place),
      inbox_(ex_),
      rbuf_(kReadAhead) {}

void Session::Start() {
  auto self = shared_from_this();
  if (!owner_->Spawn([self]() { return self->loop(self); }) ||
      !owner_->Spawn([self]() { return self->readLoop(self); }))
    end();
}

std::shared_ptr<Stream> Session::newStream(std::uint32_t id) {
  auto [pc, ps] = NewBytePipe(ex_, pipeLimit_);
  return std::make_shared<Stream>(shared_from_this(), id, std::move(pc), std::move(ps));
}

Result<std::shared_ptr<Stream>> Session::OpenStream() {
  if (ended() || carrierFailed_) return Fail(Error::Eof());
  std::uint32_t id = ++genStreamID_;
  auto st = newStream(id);
  (*streams_)[id] = st;
  return st;
}

awaitable<Result<std::shared_ptr<Stream>>> Session::Accept() {
  auto self = shared_from_this();
  if (ended()) co_return Fail(Error::Eof());
  auto reply = std::make_shared<StreamReply>(ex_, 1);
  acceptors_.push_back(reply);
  // A guard rather than a step after the wait: the frame may also go without resuming.
  struct Withdraw {
    Session& s;
    const std::shared_ptr<StreamReply>& reply;
    ~Withdraw() { s.withdraw(reply); }
  } withdraw{*this, reply};
  handOffAndTell();
  auto st = co_await reply->Recv();
  if (!st) co_return Fail(Error::Eof());
  co_return std::move(*st);
}

void Session::handOffAndTell() {
  if (!handOff()) return;
  // A loop that is busy ends its pass anyway, so the news is dropped then.
  Msg accepted = Accepted{};
  inbox_.TrySend(accepted);
}

void Session::withdraw(const std::shared_ptr<StreamReply>& reply) {
  if (auto it = std::ranges::find(acceptors_, reply); it != acceptors_.end()) {
    acceptors_.erase(it);
    return;
  }
  if (auto st = reply->TryRecv(); st && !ended()) {
    waiting_.push_front(std::move(*st));
    handOffAndTell();
  }
}

awaitable<WriteResult> Session::writeFrames(std::uint32_t id, std::uint8_t flag,
                                            asio::const_buffer data, TimePoint deadline) {
  auto self = shared_from_this();
  MuxWriteLock::Guard guard = wlock_.TryLock();
  if (!guard) guard = co_await wlock_.Lock(deadline);
  // A deadline that has passed fails the write before it starts, as on any Conn.
  if (!guard || (deadline != kNoDeadline && deadline <= Clock::now()))
    co_return WriteResult{0, TimeoutError()};
  if (carrierFailed_) co_return WriteResult{0, Error::Closed()};

  const auto* src = static_cast<const std::uint8_t*>(data.data());
  std::size_t size = 0, off = 0;
  do {  // an empty `data` still makes one frame
    const auto n = static_cast<std::uint16_t>(std::min(kMuxMaxData, data.size() - off));
    PutMuxHeader(frameBuf_.data() + size, id, flag, n);
    if (n) std::memcpy(frameBuf_.data() + size + kMuxHeaderLen, src + off, n);
    size += kMuxHeaderLen + n;
    off += n;
    flag &= static_cast<std::uint8_t>(~flagSyn);  // only the first frame opens a stream
  } while (off < data.size());

  conn_->SetWriteDeadline(carrierWriteTimeout_ > Duration::zero()
                              ? DeadlineIn(carrierWriteTimeout_)
                              : kNoDeadline);
  auto w = co_await conn_->Write(asio::buffer(frameBuf_.data(), size));
  if (!w.err) co_return WriteResult{data.size(), std::nullopt};

  // The carrier is of no further use, even when the count ends on a frame boundary: the
  // layers below may have sent part of what they report unwritten, and fail every later
  // write. Closing it ends the reading task, and so the session.
  carrierFailed_ = true;
  // After the carrier's end (logged by the reading task) or a Close this is no news.
  if (!closing_ && !carrierEnded_)
    Log("[mux] carrier %s failed a write: %s", conn_->RemoteAddr().address, *w.err);
  conn_->Close();
  // Count the frames that went out whole.
  std::size_t at = 0, whole = 0;
  while (at < size) {
    const std::size_t n = ParseMuxHeader(frameBuf_.data() + at).dataLen;
    if (at + kMuxHeaderLen + n > w.n) break;
    at += kMuxHeaderLen + n;
    whole += n;
  }
  co_return WriteResult{whole, std::move(w.err)};
}

void Session::unregister(std::uint32_t id, const Stream* s) {
  if (!streams_) return;
  auto it = streams_->find(id);
  if (it != streams_->end() && it->second.get() == s) streams_->erase(it);
}

// The parameter keeps the session alive while the task runs. However the loop ends (its
// owner's cancellation included), the session ends with it.
awaitable<void> Session::loop(std::shared_ptr<Session> /*self*/) {
  try {
    co_await serveFrames();
  } catch (...) {
    end();
    throw;
  }
  end();
}

awaitable<void> Session::serveFrames() {
  asio::steady_timer idleTimer(ex_);
  for (;;) {
    // One pass: wait for the next message, with the idle limit running.
    const std::uint64_t gen = ++idleGen_;
    if (idle_ > Duration::zero()) {
      idleTimer.expires_after(idle_);
      idleTimer.async_wait([this, gen](error_code ec) {
        if (ec || gen != idleGen_) return;
        Msg m = IdleExpired{};
        inbox_.TrySend(m);  // the loop waits for its inbox whenever this timer runs
      });
    }
    std::optional<Msg> m = co_await inbox_.Recv();
    ++idleGen_;
    idleTimer.cancel();

    if (!m || std::holds_alternative<CarrierEnded>(*m) || std::holds_alternative<IdleExpired>(*m))
      break;
    if (auto* f = std::get_if<muxFrame>(&*m)) co_await handleFrame(std::move(*f));
  }
}

bool Session::handOff() {
  if (waiting_.empty() || acceptors_.empty()) return false;
  auto st = std::move(waiting_.front());
  waiting_.pop_front();
  auto reply = std::move(acceptors_.front());
  acceptors_.pop_front();
  reply->TrySend(st);  // room for one: it always fits
  return true;
}

awaitable<void> Session::handleFrame(muxFrame f) {
  std::shared_ptr<Stream> st;
  if (auto it = streams_->find(f.sID); it != streams_->end()) st = it->second;

  if (!st && (f.flag & flagSyn)) {
    if (isClient_) {
      // Nothing on a client ever takes a stream its peer opens; refusing it keeps its data
      // from filling a pipe that nobody reads, which would stall the whole session.
      co_await writeFrames(f.sID, flagRst, {}, kNoDeadline);
      co_return;
    }
    st = newStream(f.sID);
    (*streams_)[f.sID] = st;
    waiting_.push_back(st);
    handOff();  // before its data, which may fill its pipe
  }

  if ((f.flag & flagPsh) && f.dataLen != 0) {
    if (st) {
      busy_ = st;
      // The carrier may have ended after this frame was handed over and before this write
      // began: no more data comes, so nothing waits for room either.
      if (carrierEnded_) st->ps_->LiftWriteLimit();
      st->ps_->SetWriteDeadline(DeadlineIn(streamHold_));
      auto w = co_await st->ps_->WriteChunkWithin(std::move(f.data), streamBound_);
      busy_.reset();
      // A pipe that has ended (its user closed the stream) drops the data until the peer
      // learns of the close.
      if (w.err && w.err->IsTimeout()) reset(st);
    } else {
      co_await writeFrames(f.sID, flagRst, {}, kNoDeadline);
    }
  }

  if ((f.flag & (flagFin | flagRst)) && st) {
    // The peer has forgotten a stream it reset and would answer each later frame of ours
    // with another reset; the user's writes fail instead.
    if (f.flag & flagRst) st->closed_ = true;
    unregister(f.sID, st.get());
    st->ps_->Close();  // the user reads what came, then end of stream
  }
}

void Session::reset(const std::shared_ptr<Stream>& st) {
  Log("[mux] stream %d reset: its reader took nothing for %d ms with %d bytes queued", st->id_,
      std::chrono::duration_cast<std::chrono::milliseconds>(streamHold_).count(), streamBound_);
  st->closed_ = true;  // no frame of ours follows the reset
  unregister(st->id_, st.get());
  st->ps_->CloseWithError(Error::Other("stream reset: its reader fell behind"));
  // In the background: the loop waits for no carrier write on behalf of one stream.
  owner_->Spawn([self = shared_from_this(), id = st->id_]() -> awaitable<void> {
    co_await self->writeFrames(id, flagRst, {}, DeadlineIn(kMuxFinWriteTimeout));
  });
}

// The parameter keeps the session alive while the task runs.
awaitable<void> Session::readLoop(std::shared_ptr<Session> /*self*/) {
  for (;;) {
    auto f = co_await readFrame();
    if (!f) {
      // A carrier the network dropped fails here, in silence above: say so, and why.
      if (!closing_ && !carrierFailed_)
        Log("[mux] carrier %s ended: %s", conn_->RemoteAddr().address, f.error());
      break;
    }
    Msg m = std::move(*f);
    if (!co_await inbox_.Send(std::move(m))) co_return;  // the session has ended
  }
  conn_->Close();
  // A loop waiting for room in a stream's pipe would not take the news before that
  // stream's user reads. The session is ending and no more data will come, so the pipe
  // takes the chunk over its limit: its user reads every byte that arrived.
  carrierEnded_ = true;
  if (busy_) busy_->ps_->LiftWriteLimit();
  Msg ended = CarrierEnded{};
  co_await inbox_.Send(std::move(ended));
}

awaitable<Result<void>> Session::fill(std::size_t n) {
  if (rbuf_.size() - rbeg_ < n) {  // make room for the whole frame
    std::memmove(rbuf_.data(), rbuf_.data() + rbeg_, rend_ - rbeg_);
    rend_ -= rbeg_;
    rbeg_ = 0;
  }
  while (rend_ - rbeg_ < n) {
    auto r = co_await conn_->Read(asio::buffer(rbuf_.data() + rend_, rbuf_.size() - rend_));
    if (!r) {
      if (rend_ > rbeg_ && r.error().Is(ErrorKind::eof))
        co_return Fail(ErrorKind::eof, "unexpected EOF");
      co_return Fail(r.error());
    }
    rend_ += *r;
  }
  co_return Result<void>{};
}

awaitable<Result<muxFrame>> Session::readFrame() {
  if (auto r = co_await fill(kMuxHeaderLen); !r) co_return Fail(r.error());
  muxFrame f = ParseMuxHeader(rbuf_.data() + rbeg_);
  if (f.dataLen != 0) {
    if (auto r = co_await fill(kMuxHeaderLen + f.dataLen); !r) {
      cutStream_ = f.sID;
      co_return Fail(r.error());
    }
    f.data = PipeChunk(f.dataLen);
    std::memcpy(f.data.data(), rbuf_.data() + rbeg_ + kMuxHeaderLen, f.dataLen);
  }
  rbeg_ += kMuxHeaderLen + f.dataLen;
  if (rbeg_ == rend_) rbeg_ = rend_ = 0;
  co_return f;
}

// In this order: every stream's pipe ends (its user reads what came, then end of stream,
// or an error for the stream whose frame the carrier cut short: bytes of it were lost), the
// stream table goes, acceptors learn the end, and the carrier closes last. Once only.
void Session::end() {
  if (!streams_) return;
  for (auto& [id, st] : *streams_) {
    if (cutStream_ == id) st->ps_->CloseWithError(Error::Other("unexpected EOF"));
    else st->ps_->Close();
  }
  streams_.reset();
  waiting_.clear();
  for (auto& a : acceptors_) a->Close();
  acceptors_.clear();
  inbox_.Close();
  conn_->Close();
}

}  // namespace mv::mux
