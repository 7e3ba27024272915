// An in-memory Conn with scripted input for the SOCKS tests: reads hand out the input in
// chunks of a chosen size and then report end of stream; writes are collected, or refused.
#pragma once

#include "net/conn.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace mvtest {

class MemConn final : public mv::Conn {
 public:
  MemConn(mv::Executor ex, std::string input, std::size_t chunk)
      : ex_(std::move(ex)), input_(std::move(input)), chunk_(chunk) {}
  static std::shared_ptr<MemConn> Make(mv::Executor ex, std::string input,
                                       std::size_t chunk = SIZE_MAX) {
    return std::make_shared<MemConn>(std::move(ex), std::move(input), chunk);
  }

  mv::Executor get_executor() const override { return ex_; }
  mv::awaitable<mv::Result<std::size_t>> Read(mv::asio::mutable_buffer b) override {
    auto self = shared_from_this();
    if (closed_) co_return mv::Fail(mv::Error::Closed());
    if (pos_ == input_.size()) co_return mv::Fail(mv::Error::Eof());
    std::size_t n = std::min({chunk_, b.size(), input_.size() - pos_});
    std::memcpy(b.data(), input_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  mv::awaitable<mv::WriteResult> Write(mv::asio::const_buffer b) override {
    auto self = shared_from_this();
    if (closed_) co_return mv::WriteResult{0, mv::Error::Closed()};
    if (refuseWrites) co_return mv::WriteResult{0, mv::Error::Other("write refused")};
    written.append(static_cast<const char*>(b.data()), b.size());
    ++writes;
    co_return mv::WriteResult{b.size(), std::nullopt};
  }
  void Close() override { closed_ = true; }
  mv::Addr LocalAddr() const override { return {}; }
  mv::Addr RemoteAddr() const override { return {}; }
  void SetReadDeadline(mv::TimePoint) override {}
  void SetWriteDeadline(mv::TimePoint) override {}

  bool closed() const { return closed_; }
  // The input not read yet.
  std::string rest() const { return input_.substr(pos_); }

  std::string written;
  int writes = 0;
  bool refuseWrites = false;

 private:
  mv::Executor ex_;
  std::string input_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
  bool closed_ = false;
};

// Bytes from their values: Bytes(5, 1, 0). Variadic rather than an initializer list, whose
// backing array GCC 12 cannot keep in a coroutine frame.
template <class... T>
std::string Bytes(T... v) {
  return std::string{static_cast<char>(v)...};
}

}  // namespace mvtest
