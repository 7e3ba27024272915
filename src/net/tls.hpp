// TLS over any Conn (TLS inside the AEAD stream, TLS to a front over TCP, and the servers
// of tests and the reference service).
#pragma once

#include "net/conn.hpp"
#include "net/conn_stream.hpp"

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace mv {

using TlsContext = std::shared_ptr<asio::ssl::context>;

// Whom a TLS client trusts.
struct TlsTrust {
  bool systemStore = false;  // the operating system's store ...
  std::string pem;           // ... plus these PEM certificates (or only these)

  static TlsTrust Roots(std::string pem) { return {false, std::move(pem)}; }
  static TlsTrust System(std::string extraPem = {}) { return {true, std::move(extraPem)}; }
};

Result<TlsContext> NewTlsClientContext(const TlsTrust& trust);
Result<TlsContext> NewTlsServerContext(std::string_view certChainPem, std::string_view keyPem);

class TlsConn final : public Conn {
 public:
  TlsConn(ConnPtr inner, TlsContext ctx);

  Executor get_executor() const override { return inner_->get_executor(); }
  awaitable<Result<std::size_t>> Read(asio::mutable_buffer b) override;
  awaitable<WriteResult> Write(asio::const_buffer b) override;
  // Closes the connection below without close_notify: a close_notify write would race a
  // reader of the same stream, and peers treat the plain end of stream the same way.
  void Close() override;
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  void SetReadDeadline(TimePoint t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) override { inner_->SetWriteDeadline(t); }

  const ConnPtr& inner() const { return inner_; }

 private:
  friend awaitable<Result<std::shared_ptr<TlsConn>>> TlsClient(ConnPtr, TlsContext, std::string);
  friend awaitable<Result<std::shared_ptr<TlsConn>>> TlsServer(ConnPtr, TlsContext);
  Error errorOf(const error_code& ec) const;

  ConnPtr inner_;
  TlsContext ctx_;  // the SSL object refers to it
  asio::ssl::stream<ConnStream> ssl_;
  bool closed_ = false;
};

// Handshakes as a client: `serverName` is sent as SNI (not for an IP literal) and the
// peer's certificate must chain to the context's trust and name `serverName`. The time
// limit is the inner Conn's deadlines. On failure the connection is closed.
awaitable<Result<std::shared_ptr<TlsConn>>> TlsClient(ConnPtr inner, TlsContext ctx,
                                                     std::string serverName);
awaitable<Result<std::shared_ptr<TlsConn>>> TlsServer(ConnPtr inner, TlsContext ctx);

}  // namespace mv
