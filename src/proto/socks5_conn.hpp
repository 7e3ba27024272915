// The connection type of the SOCKS toolkit: any Conn plus the time budget that negotiation,
// request handling and relays apply to it.
#pragma once

#include "net/conn.hpp"

namespace mv {

class SocksConn final : public Conn {
 public:
  SocksConn(ConnPtr c, Duration timeout) : c_(std::move(c)), timeout_(timeout) {}
  static std::shared_ptr<SocksConn> Make(ConnPtr c, Duration timeout) {
    return std::make_shared<SocksConn>(std::move(c), timeout);
  }

  Duration Timeout() const { return timeout_; }

  // Plain forwarding, without a coroutine of our own: the wrapped Conn keeps itself alive
  // for its operations, and a relay through this layer costs nothing extra.
  Executor get_executor() const override { return c_->get_executor(); }
  awaitable<Result<std::size_t>> Read(asio::mutable_buffer b) override { return c_->Read(b); }
  awaitable<WriteResult> Write(asio::const_buffer b) override { return c_->Write(b); }
  void Close() override { c_->Close(); }
  Addr LocalAddr() const override { return c_->LocalAddr(); }
  Addr RemoteAddr() const override { return c_->RemoteAddr(); }
  void SetReadDeadline(TimePoint t) override { c_->SetReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) override { c_->SetWriteDeadline(t); }

 private:
  ConnPtr c_;
  Duration timeout_;
};

using SocksConnPtr = std::shared_ptr<SocksConn>;

// The deadline that a budget `d` gives from now; a zero or negative budget means no limit
// rather than a deadline that has already passed.
inline TimePoint BudgetDeadline(Duration d) {
  return d > Duration::zero() ? DeadlineIn(d) : kNoDeadline;
}

}  // namespace mv
