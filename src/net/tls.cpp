#include "net/tls.hpp"

#include "platform/system_roots.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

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
  ctx->use_certificate_chain(asio::buffer(certChainPem.data(), certChainPem.size()), ec);
  if (ec) return Fail(TlsError("loading the certificate", ec));
  ctx->use_private_key(asio::buffer(keyPem.data(), keyPem.size()), ssl::context::pem, ec);
  if (ec) return Fail(TlsError("loading the private key", ec));
  return ctx;
}

TlsConn::TlsConn(ConnPtr inner, TlsContext ctx)
    : inner_(inner), ctx_(std::move(ctx)), ssl_(ConnStream(std::move(inner)), *ctx_) {}

Error TlsConn::errorOf(const error_code& ec) const {
  if (closed_) return Error::Closed();
  Error e = Error::FromCode(ec);  // eof, timeout and closed of the inner Conn keep their kind
  if (e.kind == ErrorKind::other && ec.category() == asio::error::get_ssl_category())
    e.message = "tls: " + e.message;
  return e;
}

awaitable<Result<std::size_t>> TlsConn::Read(asio::mutable_buffer b) {
  auto self = shared_from_this();
  if (closed_) co_return Fail(Error::Closed());
  if (b.size() == 0) co_return std::size_t{0};
  auto [ec, n] = co_await ssl_.async_read_some(b, use_tuple);
  if (!ec) co_return n;
  co_return Fail(errorOf(ec));
}

awaitable<WriteResult> TlsConn::Write(asio::const_buffer b) {
  auto self = shared_from_this();
  if (closed_) co_return WriteResult{0, Error::Closed()};
  auto [ec, n] = co_await asio::async_write(ssl_, b, use_tuple);
  if (!ec) co_return WriteResult{n, std::nullopt};
  co_return WriteResult{n, errorOf(ec)};
}

void TlsConn::Close() {
  if (closed_) return;
  closed_ = true;
  inner_->Close();
}

awaitable<Result<std::shared_ptr<TlsConn>>> TlsClient(ConnPtr inner, TlsContext ctx,
                                                     std::string serverName) {
  auto c = std::make_shared<TlsConn>(std::move(inner), std::move(ctx));
  SSL* s = c->ssl_.native_handle();
  error_code notIp;
  (void)asio::ip::make_address(serverName, notIp);
  // SNI never names an IP literal; the name check covers both forms.
  if ((notIp && !SSL_set_tlsext_host_name(s, serverName.c_str())) ||
      !SSL_set1_host(s, serverName.c_str())) {
    c->Close();
    co_return Fail(Error::Other("tls: invalid server name " + serverName));
  }
  c->ssl_.set_verify_mode(ssl::verify_peer);
  auto [ec] = co_await c->ssl_.async_handshake(ssl::stream_base::client, use_tuple);
  if (ec) {
    Error e = c->errorOf(ec);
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
  auto [ec] = co_await c->ssl_.async_handshake(ssl::stream_base::server, use_tuple);
  if (ec) {
    Error e = c->errorOf(ec);
    c->Close();
    co_return Fail(std::move(e));
  }
  co_return c;
}

}  // namespace mv
