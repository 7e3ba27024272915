// A Conn that forwards everything to the one below and notes whether it was closed, so
// that a test can tell a connection was let go.
#pragma once

#include "net/conn.hpp"

namespace mvtest {

class ProbeConn final : public mv::Conn {
 public:
  explicit ProbeConn(mv::ConnPtr inner) : inner_(std::move(inner)) {}
  mv::Executor get_executor() const override { return inner_->get_executor(); }
  mv::awaitable<mv::Result<std::size_t>> Read(mv::asio::mutable_buffer b) override {
    return inner_->Read(b);
  }
  mv::awaitable<mv::WriteResult> Write(mv::asio::const_buffer b) override {
    return inner_->Write(b);
  }
  void Close() override {
    closed = true;
    inner_->Close();
  }
  mv::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  mv::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  void SetReadDeadline(mv::TimePoint t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(mv::TimePoint t) override { inner_->SetWriteDeadline(t); }

  bool closed = false;

 private:
  mv::ConnPtr inner_;
};

}  // namespace mvtest
