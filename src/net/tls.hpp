// TLS over any Conn (TLS inside the AEAD stream, TLS to a front over TCP, and the servers
// of tests and the reference service).
#pragma once

#include "base/sync.hpp"
#include "net/conn.hpp"
#include "net/tls_bio.hpp"

#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Makes a client context keep the newest session its servers hand out and offer it on its
// next handshake, so that a new connection skips the certificate exchange. Only for a
// context whose connections all go to one server under one name (a front): the session is
// not matched to the server it came from.
void EnableTlsResumption(const TlsContext& ctx);

// Reads take in what the Conn below has and return the records already there together; a
// write's records go to the Conn below in one write. One read and one write may be pending
// together, as on every Conn.
class TlsConn final : public Conn {
 public:
  TlsConn(ConnPtr inner, TlsContext ctx);
  ~TlsConn() override;

  Executor get_executor() const override { return inner_->get_executor(); }
  // End of stream (eof) at the peer's close_notify and at the end of the stream below.
  awaitable<Result<std::size_t>> Read(asio::mutable_buffer b) override;
  // After a failed write the direction stays failed: the peer may hold part of a record.
  // The count is of the bytes whose records reached the Conn below whole.
  awaitable<WriteResult> Write(asio::const_buffer b) override;
  // Closes the connection below without close_notify: a close_notify write would race a
  // reader of the same stream, and peers treat the plain end of stream the same way.
  void Close() override;
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  void SetReadDeadline(TimePoint t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) override { inner_->SetWriteDeadline(t); }

  const ConnPtr& inner() const { return inner_; }
  // Whether the handshake resumed an earlier session instead of a full one.
  bool SessionReused() const { return ssl_ && SSL_session_reused(ssl_.get()) == 1; }

 private:
  friend awaitable<Result<std::shared_ptr<TlsConn>>> TlsClient(ConnPtr, TlsContext, std::string);
  friend awaitable<Result<std::shared_ptr<TlsConn>>> TlsServer(ConnPtr, TlsContext);
  struct SslFree {
    void operator()(SSL* s) const;
  };

  awaitable<Result<void>> Handshake();
  // Takes in more ciphertext from below; fails as the Conn below does.
  awaitable<Result<void>> Fill();
  // Hands every pending record to the Conn below, under the write lock: besides writes,
  // reads and the handshake make records (alerts, key updates, handshake messages).
  // `n` counts what reached the Conn below.
  awaitable<WriteResult> Flush();
  awaitable<AsyncMutex::Guard> LockWrites();
  // The error of the SSL call that returned `ret`, or none when it wants more input.
  std::optional<Error> SslFailure(int ret, std::string_view what);
  Error errorOf(const Error& e) const;

  ConnPtr inner_;
  TlsContext ctx_;  // the SSL object refers to it
  detail::TlsBuffers bufs_;
  std::unique_ptr<SSL, SslFree> ssl_;
  AsyncMutex writeLock_;
  std::vector<std::uint8_t> sending_;  // records being written below, swapped with bufs_.out
  std::optional<Error> writeBroken_;
  bool closed_ = false;
};

// Handshakes as a client: `serverName` is sent as SNI (not for an IP literal) and the
// peer's certificate must chain to the context's trust and name `serverName`. The time
// limit is the inner Conn's deadlines. On failure the connection is closed.
awaitable<Result<std::shared_ptr<TlsConn>>> TlsClient(ConnPtr inner, TlsContext ctx,
                                                     std::string serverName);
awaitable<Result<std::shared_ptr<TlsConn>>> TlsServer(ConnPtr inner, TlsContext ctx);

}  // namespace mv
