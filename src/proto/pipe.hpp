// Byte pipes: two connected in-memory Conns joined by two bounded chunk queues. They decouple
// a protocol engine (the multiplexer, the meek session) from the users of its streams.
#pragma once

#include "net/conn.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace mv {

// The limit every owner of a pipe asks for.
inline constexpr int kBytePipeLimit = 131072;

// The deadline error of a byte pipe: "i/o timeout", a timeout and temporary.
inline Error TimeoutError() { return Error::Timeout(); }

// Bytes that a pipe queues as one unit. Allocated without zero-filling, because whoever
// makes one overwrites it at once.
class PipeChunk {
 public:
  PipeChunk() = default;
  explicit PipeChunk(std::size_t n)
      : data_(n ? std::make_unique_for_overwrite<std::uint8_t[]>(n) : nullptr), size_(n) {}
  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

namespace detail {
struct PipeBuf;
}

// One endpoint. Each write becomes one chunk; a reader receives every chunk accepted before
// the pipe ended, then end of stream. A deadline applies to the calls that begin after it
// was set; a pipe stays usable after a timeout.
class BytePipeConn final : public Conn {
 public:
  BytePipeConn(Executor ex, std::shared_ptr<detail::PipeBuf> rBuf,
               std::shared_ptr<detail::PipeBuf> wBuf);
  ~BytePipeConn() override;

  Executor get_executor() const override { return ex_; }
  // Bytes of the oldest unread chunk: at least one, unless `b` is empty.
  awaitable<Result<std::size_t>> Read(asio::mutable_buffer b) override;
  // As Read, then as many bytes of the chunks queued behind it as fit, without waiting:
  // for a reader that does not care where chunks begin and makes a system call per read.
  awaitable<Result<std::size_t>> ReadQueued(asio::mutable_buffer b);
  // Returns once a chunk is queued or the pipe has ended; fails with TimeoutError at the
  // read deadline, and with what a Read would get once the pipe has ended and is drained.
  awaitable<Result<void>> WaitReadable() override;
  // Waits while the other end's buffer is full. Fails with "write: broken pipe" once the
  // pipe has ended, and with TimeoutError at the write deadline (nothing written then).
  // An empty write succeeds at once and queues nothing, so readers never see it.
  awaitable<WriteResult> Write(asio::const_buffer b) override;
  // Queues `chunk` itself, so the bytes are not copied again; otherwise as Write.
  awaitable<WriteResult> WriteChunk(PipeChunk chunk);
  // As WriteChunk, but the chunk goes in past the limit while fewer than `bound` bytes are
  // queued: for an owner that serves other readers too and must seldom wait for this one.
  awaitable<WriteResult> WriteChunkWithin(PipeChunk chunk, std::size_t bound);
  // Ends both directions for both endpoints; queued chunks stay readable.
  void Close() override;
  // As Close, but the other endpoint's reader gets `why` instead of end of stream once it
  // has read the queued chunks: for an owner that knows bytes were lost on the way.
  void CloseWithError(Error why);
  // From now on writes from this end never wait for room: a chunk that waits is queued at
  // once. For an owner that must hand over what it holds without waiting for the reader,
  // so that nothing it accepted is lost when it ends.
  void LiftWriteLimit();
  Addr LocalAddr() const override { return {}; }
  Addr RemoteAddr() const override { return {}; }
  void SetReadDeadline(TimePoint t) override;
  void SetWriteDeadline(TimePoint t) override;

 private:
  Executor ex_;
  std::shared_ptr<detail::PipeBuf> r_;  // the buffer this end reads from
  std::shared_ptr<detail::PipeBuf> w_;  // the buffer this end writes into
};

// A connected pair (A, B): bytes written to A are read from B and the other way round.
// Each direction takes a further chunk while fewer than `limit` bytes are queued in it
// (0 or less: no limit), so it holds at most `limit` plus one chunk minus one byte. A
// direction that becomes full logs "buffer too large", at most once per `fullLogInterval`
// for the pipe.
std::pair<std::shared_ptr<BytePipeConn>, std::shared_ptr<BytePipeConn>> NewBytePipe(
    const Executor& ex, int limit, Duration fullLogInterval = std::chrono::seconds(1));

}  // namespace mv
