// A Conn that hands out some bytes already read from the connection below before reading
// from it again: what a server had buffered past a request header when the handler takes
// over the raw connection.
#pragma once

#include "net/conn.hpp"

#include <string>

namespace mv {

class ReplayConn final : public Conn {
 public:
  ReplayConn(ConnPtr inner, std::string buffered)
      : inner_(std::move(inner)), buffered_(std::move(buffered)) {}

  Executor get_executor() const override { return inner_->get_executor(); }
  awaitable<Result<std::size_t>> Read(asio::mutable_buffer b) override;
  awaitable<WriteResult> Write(asio::const_buffer b) override { return inner_->Write(b); }
  void Close() override { inner_->Close(); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  void SetReadDeadline(TimePoint t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) override { inner_->SetWriteDeadline(t); }

  const ConnPtr& inner() const { return inner_; }

 private:
  ConnPtr inner_;
  std::string buffered_;
  std::size_t pos_ = 0;
};

}  // namespace mv
