#include "net/tls.hpp"

#include "platform/system_roots.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace mv {

namespace ssl = asio::ssl;

namespace {
TlsContext BaseContext(ssl::context::method m) {
  auto ctx = std::make_shared<ssl::context>(m);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  return ctx;
}

Error TlsError(std::string_view what, const error_code& ec) {
  return Error::Other("tls: " + std::string(what) + ": " + ec.message());
}
}  // namespace

Result<TlsContext> NewTlsClientContext(const TlsTrust& trust) {
  auto ctx = BaseContext(ssl::context::tls_client);
  error_code ec;
  if (trust.systemStore) {
    if (auto roots = platform::LoadSystemRoots(SSL_CTX_get_cert_store(ctx->native_handle())); !roots) {
      return Fail(Error::Other("tls: loading the system store: " + roots.error().message));
    }
  }
  if (!trust.pem.empty()) ctx->add_certificate_authority(asio::buffer(trust.pem), ec);
  if (ec) return Fail(TlsError("loading root certificates", ec));
  ctx->set_verify_mode(ssl::verify_peer, ec);
  return ctx;
}

Result<TlsContext> NewTlsServerContext(std::string_view certChainPem, std::string_view keyPem) {
  auto ctx = BaseContext(ssl::context::tls_server);
  error_code ec;
  // The PEM text must hold the server's own certificate first, then its issuers. Loading it before
  // the key lets OpenSSL compare the two.
  ctx->use_certificate_chain(asio::buffer(certChainPem.data(), certChainPem.size()), ec);
  if (ec) return Fail(TlsError("loading the certificate", ec));
  ctx->use_private_key(asio::buffer(keyPem.data(), keyPem.size()), ssl::context::pem, ec);
  if (ec) return Fail(TlsError("loading the private key", ec));
  return ctx;
}

namespace {
// The slot of a resuming client context that holds its newest session (one reference).
void FreeKeptSession(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  SSL_SESSION_free(static_cast<SSL_SESSION*>(ptr));
}

int KeptSessionIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeKeptSession);
  return index;
}

// A TLS 1.3 server sends its tickets after the handshake, while the first answer is read:
// each replaces the one kept.
int KeepSession(SSL* ssl, SSL_SESSION* session) {
  SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
  auto* old = static_cast<SSL_SESSION*>(SSL_CTX_get_ex_data(ctx, KeptSessionIndex()));
  if (!SSL_CTX_set_ex_data(ctx, KeptSessionIndex(), session)) return 0;
  SSL_SESSION_free(old);
  return 1;  // the reference is ours now
}
}  // namespace

void EnableTlsResumption(const TlsContext& ctx) {
  SSL_CTX* c = ctx->native_handle();
  (void)KeptSessionIndex();
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(c, KeepSession);
}

namespace {
// Ciphertext taken in per read from below: several records, so that the records a read
// returns together come from one read of the Conn below.
constexpr std::size_t kTlsReadAhead = 256 * 1024;
// Plaintext per SSL_write call: one full record, so that a failed write below can be
// counted in whole records.
constexpr std::size_t kTlsRecordPlain = 16384;
}  // namespace

void TlsConn::SslFree::operator()(SSL* s) const {
  // Connections end without close_notify (see Close), which OpenSSL takes for a bad end and
  // then forbids resuming the session: a session stays good however its connection ended.
  SSL_set_shutdown(s, SSL_get_shutdown(s) | SSL_SENT_SHUTDOWN);
  SSL_free(s);
}

TlsConn::TlsConn(ConnPtr inner, TlsContext ctx)
    : inner_(std::move(inner)),
      ctx_(std::move(ctx)),
      ssl_(SSL_new(ctx_->native_handle())),
      writeLock_(inner_->get_executor()) {
  if (!ssl_) return;  // Handshake reports it
  // Idle connections keep no record buffers.
  SSL_set_mode(ssl_.get(), SSL_MODE_RELEASE_BUFFERS);
  BIO* bio = detail::NewTlsBufferBio(&bufs_);
  if (!bio) {
    ssl_.reset();
    return;
  }
  SSL_set_bio(ssl_.get(), bio, bio);  // takes the one reference for both directions
}

TlsConn::~TlsConn() = default;

Error TlsConn::errorOf(const Error& e) const { return closed_ ? Error::Closed() : e; }

std::optional<Error> TlsConn::SslFailure(int ret, std::string_view what) {
  const int err = SSL_get_error(ssl_.get(), ret);
  if (err == SSL_ERROR_WANT_READ) return std::nullopt;
  if (err == SSL_ERROR_ZERO_RETURN) return Error::Eof();
  // The first queued reason names the failure, as asio::ssl reports it.
  const unsigned long reason = ERR_get_error();
  ERR_clear_error();
  if (reason == 0) return Error::Other("tls: " + std::string(what) + " failed");
  error_code ec(static_cast<int>(reason), asio::error::get_ssl_category());
  return Error::Other("tls: " + ec.message());
}

awaitable<Result<void>> TlsConn::Fill() {
  auto& in = bufs_.in;
  if (in.bytes.empty()) in.bytes.resize(kTlsReadAhead);
  // OpenSSL takes in every whole record before it asks for more, so what is left is part of
  // one record at most: cheap to move, and the read below gets the whole buffer.
  if (in.begin > 0) {
    std::memmove(in.bytes.data(), in.bytes.data() + in.begin, in.size());
    in.end -= in.begin;
    in.begin = 0;
  }
  auto r = co_await inner_->Read(asio::buffer(in.bytes.data() + in.end, in.bytes.size() - in.end));
  if (!r) co_return Fail(errorOf(r.error()));
  in.end += *r;
  co_return Result<void>{};
}

awaitable<AsyncMutex::Guard> TlsConn::LockWrites() {
  if (writeLock_.TryLock()) co_return AsyncMutex::Guard(&writeLock_);
  co_return co_await writeLock_.Lock();
}

awaitable<WriteResult> TlsConn::Flush() {
  AsyncMutex::Guard guard = co_await LockWrites();
  std::size_t done = 0;
  while (!bufs_.out.empty()) {
    if (writeBroken_) co_return WriteResult{done, writeBroken_};
    // Records made while this write is under way (by a read) queue in the other buffer.
    sending_.swap(bufs_.out);
    auto w = co_await inner_->Write(asio::buffer(sending_));
    sending_.clear();
    done += w.n;
    if (w.err) {
      writeBroken_ = errorOf(*w.err);
      co_return WriteResult{done, writeBroken_};
    }
  }
  co_return WriteResult{done, std::nullopt};
}

awaitable<Result<std::size_t>> TlsConn::Read(asio::mutable_buffer b) {
  auto self = shared_from_this();
  if (closed_) co_return Fail(Error::Closed());
  if (b.size() == 0) co_return std::size_t{0};
  auto* dst = static_cast<std::uint8_t*>(b.data());
  for (;;) {
    // Every record already taken in, as far as the caller's buffer goes.
    ERR_clear_error();
    std::size_t n = 0;
    std::optional<Error> failure;
    while (n < b.size()) {
      const int room = static_cast<int>(std::min<std::size_t>(b.size() - n, INT_MAX));
      const int got = SSL_read(ssl_.get(), dst + n, room);
      if (got > 0) {
        n += static_cast<std::size_t>(got);
        continue;
      }
      failure = SslFailure(got, "read");
      break;
    }
    // A read may make records of its own (an alert, a key update's answer). While a
    // write is under way its flush takes them along; waiting for it here could stall
    // this read behind a peer that waits for it.
    if (!bufs_.out.empty() && !writeLock_.locked()) {
      if (auto w = co_await Flush(); !w && n == 0) co_return Fail(*w.err);
    }
    // What came before a failure is handed out first; the failure shows at the next call.
    if (n > 0) co_return n;
    if (failure) co_return Fail(errorOf(*failure));
    if (auto f = co_await Fill(); !f) co_return Fail(f.error());
  }
}

awaitable<WriteResult> TlsConn::Write(asio::const_buffer b) {
  auto self = shared_from_this();
  if (closed_) co_return WriteResult{0, Error::Closed()};
  AsyncMutex::Guard guard = co_await LockWrites();
  if (writeBroken_) co_return WriteResult{0, writeBroken_};
  // Records of reads not yet sent go first; then where each of ours ends in the buffer.
  const std::size_t before = bufs_.out.size();
  std::vector<std::pair<std::size_t, std::size_t>> records;  // (end in `out`, plaintext)
  records.reserve(b.size() / kTlsRecordPlain + 1);
  const auto* src = static_cast<const std::uint8_t*>(b.data());
  ERR_clear_error();
  for (std::size_t off = 0; off < b.size();) {
    const std::size_t n = std::min(kTlsRecordPlain, b.size() - off);
    const int put = SSL_write(ssl_.get(), src + off, static_cast<int>(n));
    if (put <= 0) {
      auto e = SslFailure(put, "write");
      writeBroken_ = e ? *e : Error::Other("tls: write failed");
      break;
    }
    off += static_cast<std::size_t>(put);
    records.emplace_back(bufs_.out.size(), static_cast<std::size_t>(put));
  }
  guard.Unlock();
  auto w = co_await Flush();
  std::size_t done = 0;
  for (auto [end, plain] : records) {
    if (end > before + w.n && w.err) break;
    done += plain;
  }
  if (w.err) co_return WriteResult{done, w.err};
  if (writeBroken_) co_return WriteResult{done, writeBroken_};
  co_return WriteResult{done, std::nullopt};
}

void TlsConn::Close() {
  if (closed_) return;
  // Set before the inner close, so operations that fail because of it report closed.
  closed_ = true;
  inner_->Close();
}

awaitable<Result<void>> TlsConn::Handshake() {
  if (!ssl_) co_return Fail(Error::Other("tls: cannot make a TLS session"));
  for (;;) {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_.get());
    std::optional<Error> failure;
    if (r != 1) failure = SslFailure(r, "handshake");
    // Our flight goes out before we wait for theirs, and an alert before we fail.
    if (!bufs_.out.empty()) {
      if (auto w = co_await Flush(); !w && !failure) co_return Fail(*w.err);
    }
    if (r == 1) co_return Result<void>{};
    if (failure) co_return Fail(errorOf(*failure));
    if (auto f = co_await Fill(); !f) co_return Fail(f.error());
  }
}

awaitable<Result<std::shared_ptr<TlsConn>>> TlsClient(ConnPtr inner, TlsContext ctx,
                                                     std::string serverName) {
  auto c = std::make_shared<TlsConn>(std::move(inner), std::move(ctx));
  SSL* s = c->ssl_.get();
  if (!s) co_return Fail(Error::Other("tls: cannot make a TLS session"));
  error_code notIp;
  (void)asio::ip::make_address(serverName, notIp);
  // SNI never names an IP literal; the name check covers both forms.
  if ((notIp && !SSL_set_tlsext_host_name(s, serverName.c_str())) ||
      !SSL_set1_host(s, serverName.c_str())) {
    c->Close();
    co_return Fail(Error::Other("tls: invalid server name " + serverName));
  }
  SSL_set_verify(s, SSL_VERIFY_PEER, nullptr);
  if (KeptSessionIndex() >= 0) {
    auto* kept = static_cast<SSL_SESSION*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(s), KeptSessionIndex()));
    if (kept && SSL_SESSION_is_resumable(kept)) SSL_set_session(s, kept);
  }
  SSL_set_connect_state(s);
  if (auto h = co_await c->Handshake(); !h) {
    Error e = h.error();
    long vr = SSL_get_verify_result(s);
    if (vr != X509_V_OK)
      e = Error::Other(std::string("tls: failed to verify certificate: ") +
                       X509_verify_cert_error_string(vr));
    c->Close();
    co_return Fail(std::move(e));
  }
  co_return c;
}

awaitable<Result<std::shared_ptr<TlsConn>>> TlsServer(ConnPtr inner, TlsContext ctx) {
  auto c = std::make_shared<TlsConn>(std::move(inner), std::move(ctx));
  if (c->ssl_) SSL_set_accept_state(c->ssl_.get());
  if (auto h = co_await c->Handshake(); !h) {
    Error e = h.error();
    c->Close();
    co_return Fail(std::move(e));
  }
  co_return c;
}

}  // namespace mv
