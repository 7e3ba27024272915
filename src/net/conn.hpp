// The one stream-connection interface of the program. Every transport is a Conn (TCP, TLS,
// SOCKS, the AEAD stream, multiplexer streams, byte pipes, the meek session), and layers
// stack by owning the Conn below them.
#pragma once

#include "base/error.hpp"
#include "base/loop.hpp"
#include "base/time.hpp"

#include <boost/asio/buffer.hpp>

#include <memory>
#include <optional>
#include <string>

namespace mv {

// A network address as text, e.g. {"tcp", "127.0.0.1:19181"}; empty for in-memory ends.
struct Addr {
  std::string network;
  std::string address;
  const std::string& String() const { return address; }
  bool empty() const { return address.empty(); }
};

// What a write did: everything, or `n` bytes and then `err`.
struct WriteResult {
  std::size_t n = 0;
  std::optional<Error> err;
  explicit operator bool() const { return !err; }
};

// All operations run on the Conn's executor (the loop). At most one read and one write may
// be pending at a time; a read and a write may be pending together.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  using executor_type = Executor;
  virtual ~Conn() = default;

  virtual Executor get_executor() const = 0;
  // At least one byte, or an error; end of stream is an error of kind eof.
  virtual awaitable<Result<std::size_t>> Read(asio::mutable_buffer b) = 0;
  // Returns once a Read would not wait (bytes are there, or the stream has ended or
  // failed), or fails as a Read would (the read deadline, Close, cancellation), without
  // taking bytes. So a reader needs no buffer while its peer is silent. Counts as the
  // pending read. The default returns at once, which is always correct: the Read after
  // it waits instead.
  virtual awaitable<Result<void>> WaitReadable();
  // The whole buffer, or how much was written and why it stopped.
  virtual awaitable<WriteResult> Write(asio::const_buffer b) = 0;
  // Idempotent; pending and later operations fail.
  virtual void Close() = 0;
  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;
  // Absolute points in time; kNoDeadline for none. An operation still running when its
  // deadline passes fails with a timeout-kind error. May be changed while one is pending.
  virtual void SetReadDeadline(TimePoint t) = 0;
  virtual void SetWriteDeadline(TimePoint t) = 0;
  void SetDeadline(TimePoint t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }
};

using ConnPtr = std::shared_ptr<Conn>;

// Fills `b` completely, or fails (eof when the stream ends before the first byte,
// unexpected-eof text when it ends part way).
awaitable<Result<void>> ReadFull(Conn& c, asio::mutable_buffer b);

}  // namespace mv
