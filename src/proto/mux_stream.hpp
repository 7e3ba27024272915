// One stream of a multiplexer session, as a Conn: reads come from the stream's pipe,
// writes go out as data frames of at most 65535 bytes.
#pragma once

#include "net/conn.hpp"
#include "proto/pipe.hpp"

#include <cstdint>
#include <memory>

namespace mv::mux {

class Session;

class Stream final : public Conn {
 public:
  Stream(std::shared_ptr<Session> session, std::uint32_t id, std::shared_ptr<BytePipeConn> pc,
         std::shared_ptr<BytePipeConn> ps);

  Executor get_executor() const override { return pc_->get_executor(); }
  // Received data; end of stream once the stream or the session has ended and everything
  // received has been read.
  awaitable<Result<std::size_t>> Read(asio::mutable_buffer b) override;
  // The pipe's own wait, which keeps the pipe's end alive: no frame of ours while idle.
  awaitable<Result<void>> WaitReadable() override { return pc_->WaitReadable(); }
  // Returns the bytes of the frames written in full and the first error.
  awaitable<WriteResult> Write(asio::const_buffer b) override;
  // Sends the closing frame (in the background, bounded by kMuxFinWriteTimeout), forgets
  // the stream and ends its pipe. Later calls do nothing.
  void Close() override;
  Addr LocalAddr() const override;
  Addr RemoteAddr() const override;
  void SetReadDeadline(TimePoint t) override { pc_->SetReadDeadline(t); }
  // Applies to the writes that follow. It bounds a write's wait for its turn on the shared
  // carrier; a carrier write once begun is not cut short for one stream, since that would
  // break the carrier for all of them, so a write may end late by as much as that one
  // carrier write takes (bounded by the session's carrier write limit).
  void SetWriteDeadline(TimePoint t) override { writeDeadline_ = t; }

  std::uint32_t id() const { return id_; }

 private:
  friend class Session;

  std::uint32_t id_;
  bool synSent_ = false;
  std::shared_ptr<BytePipeConn> pc_;  // the user's end of the pipe
  std::shared_ptr<BytePipeConn> ps_;  // the session's end: received data goes in here
  TimePoint writeDeadline_{};
  bool closed_ = false;
  std::shared_ptr<Session> session_;
};

}  // namespace mv::mux
