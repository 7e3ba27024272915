// The connection type of the SOCKS toolkit: any Conn plus the time budget that negotiation,
// request handling and relays apply to it.
#pragma once

#include "net/conn.hpp"

#include <algorithm>

namespace mv {

class SocksConn final : public Conn {
 public:
  SocksConn(ConnPtr c, Duration timeout) : c_(std::move(c)), timeout_(timeout) {}
  static std::shared_ptr<SocksConn> Make(ConnPtr c, Duration timeout) {
    return std::make_shared<SocksConn>(std::move(c), timeout);
  }

  Duration Timeout() const { return timeout_; }
  // The server that accepted the connection bounds its whole negotiation (greeting and
  // request) by `end`, so that a peer cannot hold a slot by sending them slowly.
  void LimitNegotiation(TimePoint end) { negotiationEnd_ = end; }
  // The deadline of a negotiation step: the step's budget, cut at the negotiation's end.
  TimePoint NegotiationStepDeadline() const;

  // Plain forwarding, without a coroutine of our own: the wrapped Conn keeps itself alive
  // for its operations, and a relay through this layer costs nothing extra.
  Executor get_executor() const override { return c_->get_executor(); }
  awaitable<Result<std::size_t>> Read(asio::mutable_buffer b) override { return c_->Read(b); }
  awaitable<Result<void>> WaitReadable() override { return c_->WaitReadable(); }
  awaitable<WriteResult> Write(asio::const_buffer b) override { return c_->Write(b); }
  void Close() override { c_->Close(); }
  Addr LocalAddr() const override { return c_->LocalAddr(); }
  Addr RemoteAddr() const override { return c_->RemoteAddr(); }
  void SetReadDeadline(TimePoint t) override { c_->SetReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) override { c_->SetWriteDeadline(t); }

 private:
  ConnPtr c_;
  Duration timeout_;
  TimePoint negotiationEnd_ = kNoDeadline;
};

using SocksConnPtr = std::shared_ptr<SocksConn>;

// The deadline that a budget `d` gives from now; a zero or negative budget means no limit
// rather than a deadline that has already passed.
inline TimePoint BudgetDeadline(Duration d) {
  return d > Duration::zero() ? DeadlineIn(d) : kNoDeadline;
}

inline TimePoint SocksConn::NegotiationStepDeadline() const {
  const TimePoint step = BudgetDeadline(timeout_);
  if (negotiationEnd_ == kNoDeadline) return step;
  if (step == kNoDeadline) return negotiationEnd_;
  return std::min(step, negotiationEnd_);
}

}  // namespace mv
