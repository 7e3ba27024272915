#include "proto/mux_stream.hpp"

#include "proto/mux_session.hpp"

#include <algorithm>

namespace mv::mux {

Stream::Stream(std::shared_ptr<Session> session, std::uint32_t id,
               std::shared_ptr<BytePipeConn> pc, std::shared_ptr<BytePipeConn> ps)
    : id_(id), pc_(std::move(pc)), ps_(std::move(ps)), session_(std::move(session)) {}

awaitable<Result<std::size_t>> Stream::Read(asio::mutable_buffer b) {
  auto self = shared_from_this();
  // Where frames began means nothing to the user, who makes a system call per read.
  co_return co_await pc_->ReadQueued(b);
}

awaitable<WriteResult> Stream::Write(asio::const_buffer b) {
  auto self = shared_from_this();
  std::size_t done = 0;
  while (done < b.size()) {
    // Close may run while a write waits for the carrier; frames after the closing one
    // would only draw a reset from the peer.
    if (closed_) co_return WriteResult{done, Error::Closed()};
    const std::size_t n = std::min(b.size() - done, kMuxWriteFrames * kMuxMaxData);
    const bool opening = session_->isClient_ && !synSent_;
    const std::uint8_t flag = opening ? flagSyn | flagPsh : flagPsh;
    WriteResult w =
        co_await session_->writeFrames(id_, flag, asio::buffer(b + done, n), writeDeadline_);
    // An opening frame that failed before it went out (a passed deadline) never reached
    // the peer, so the next frame must open the stream instead.
    if (opening && w.n > 0) synSent_ = true;
    done += w.n;
    if (w.err) co_return WriteResult{done, std::move(w.err)};
  }
  co_return WriteResult{done, std::nullopt};
}

void Stream::Close() {
  if (closed_) return;
  closed_ = true;
  // The closing frame queues behind this stream's earlier frames on the session's lock;
  // the pipe ends at once so that the user's pending read returns now.
  session_->owner_->Spawn([s = session_, id = id_]() -> awaitable<void> {
    co_await s->writeFrames(id, flagFin, {}, DeadlineIn(kMuxFinWriteTimeout));
  });
  session_->unregister(id_, this);
  pc_->Close();
  ps_->Close();
}

Addr Stream::LocalAddr() const { return session_->conn()->LocalAddr(); }
Addr Stream::RemoteAddr() const { return session_->conn()->RemoteAddr(); }

}  // namespace mv::mux
