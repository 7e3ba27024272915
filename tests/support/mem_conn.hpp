// An in-memory Conn with scripted input, for protocol tests, fuzz targets and benchmarks.
// Reads hand out the input pieces in order, never bytes of two pieces in one read and at
// most `maxRead` bytes at a time, then report end of stream. Writes are captured up to a
// byte budget. Header-only, so that the fuzz and benchmark builds use it without the test
// library.
#pragma once

#include "net/conn.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace mvtest {

class MemConn final : public mv::Conn {
 public:
  explicit MemConn(mv::Executor ex, std::string input = {}, std::size_t maxRead = SIZE_MAX)
      : maxRead(maxRead), ex_(std::move(ex)) {
    Feed(std::move(input));
  }
  static std::shared_ptr<MemConn> Make(mv::Executor ex, std::string input = {},
                                       std::size_t maxRead = SIZE_MAX) {
    return std::make_shared<MemConn>(std::move(ex), std::move(input), maxRead);
  }

  // Appends a piece to the input.
  void Feed(std::string piece) {
    if (!piece.empty()) pieces_.push_back(std::move(piece));
  }
  // Reads start again from the first byte of the input.
  void Rewind() {
    piece_ = 0;
    off_ = 0;
    consumed_ = 0;
  }

  mv::Executor get_executor() const override { return ex_; }
  mv::awaitable<mv::Result<std::size_t>> Read(mv::asio::mutable_buffer b) override {
    auto self = shared_from_this();
    ++reads;
    if (closed_) co_return mv::Fail(mv::Error::Closed());
    if (piece_ == pieces_.size()) co_return mv::Fail(mv::Error::Eof());
    const std::string& p = pieces_[piece_];
    const std::size_t n = std::min({maxRead, b.size(), p.size() - off_});
    std::memcpy(b.data(), p.data() + off_, n);
    off_ += n;
    consumed_ += n;
    if (off_ == p.size()) {
      ++piece_;
      off_ = 0;
    }
    co_return n;
  }
  mv::awaitable<mv::WriteResult> Write(mv::asio::const_buffer b) override {
    auto self = shared_from_this();
    writes.push_back(b.size());
    if (closed_) co_return mv::WriteResult{0, mv::Error::Closed()};
    const std::size_t n = std::min(b.size(), writeBudget);
    written.append(static_cast<const char*>(b.data()), n);
    writeBudget -= n;
    if (n < b.size()) co_return mv::WriteResult{n, mv::Error::Other("write: broken pipe")};
    co_return mv::WriteResult{n, std::nullopt};
  }
  void Close() override { closed_ = true; }
  mv::Addr LocalAddr() const override { return {"mem", "local"}; }
  mv::Addr RemoteAddr() const override { return {"mem", "remote"}; }
  void SetReadDeadline(mv::TimePoint t) override { readDeadline = t; }
  void SetWriteDeadline(mv::TimePoint t) override { writeDeadline = t; }

  bool closed() const { return closed_; }
  // How many input bytes reads have handed out.
  std::size_t consumed() const { return consumed_; }
  // The input not read yet.
  std::string rest() const {
    std::string r;
    for (std::size_t i = piece_; i < pieces_.size(); ++i)
      r.append(pieces_[i], i == piece_ ? off_ : 0);
    return r;
  }

  std::size_t maxRead;
  // Bytes that writes still take; a write past them stops there with "write: broken pipe".
  std::size_t writeBudget = SIZE_MAX;
  std::string written;
  std::vector<std::size_t> writes;  // the size of every Write call
  int reads = 0;                    // Read calls
  mv::TimePoint readDeadline{}, writeDeadline{};

 private:
  mv::Executor ex_;
  std::vector<std::string> pieces_;
  std::size_t piece_ = 0;  // the piece reads take from ...
  std::size_t off_ = 0;    // ... and how much of it they have taken
  std::size_t consumed_ = 0;
  bool closed_ = false;
};

// Bytes from their values: Bytes(5, 1, 0). Variadic rather than an initializer list, whose
// backing array GCC 12 cannot keep in a coroutine frame.
template <class... T>
std::string Bytes(T... v) {
  return std::string{static_cast<char>(v)...};
}

}  // namespace mvtest
