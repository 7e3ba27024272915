// A Shadowsocks AEAD stream over another connection. Each direction starts with a random
// salt in clear, then carries chunks: the sealed 2-byte big-endian payload length, then the
// sealed payload of at most 16383 bytes. The directions are keyed on first use and share
// nothing, so one task may read while another writes.
#pragma once

#include "net/conn.hpp"
#include "proto/shadow_aead.hpp"

#include <cstddef>
#include <memory>

namespace mv::shadow {

inline constexpr std::size_t kMaxChunkPayload = 0x3FFF;

class streamConn final : public Conn {
 public:
  streamConn(ConnPtr conn, MetaCipherPtr cipher);
  ~streamConn() override;

  Executor get_executor() const override { return conn_->get_executor(); }
  // Fails with "cipher: message authentication failed" for a chunk that does not
  // authenticate, and every later call too: the nonces no longer match.
  awaitable<Result<std::size_t>> Read(asio::mutable_buffer b) override;
  // The first call sends the salt (even for an empty buffer). After a failed write the
  // direction stays failed, since the peer may hold part of a chunk.
  awaitable<WriteResult> Write(asio::const_buffer b) override;
  void Close() override { conn_->Close(); }
  Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  void SetReadDeadline(TimePoint t) override { conn_->SetReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) override { conn_->SetWriteDeadline(t); }

 private:
  class reader;
  class writer;

  ConnPtr conn_;
  MetaCipherPtr cipher_;
  std::unique_ptr<reader> r_;
  std::unique_ptr<writer> w_;
};

}  // namespace mv::shadow
