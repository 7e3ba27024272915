// The origin's HTTPS: certificates issued on the fly by the origin CA, and streams handed to
// the origin in process, answered with TLS on port 443 and plain HTTP on any other.
#include "net/tls.hpp"
#include "refservice/origin_certs.hpp"
#include "refservice/origin_server.hpp"
#include "support/certs.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <memory>
#include <string>

namespace mv::refsvc {
namespace {

using namespace std::chrono_literals;

template <class T, void (*F)(T*)>
struct Freer {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Freer<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Freer<X509_STORE_CTX, X509_STORE_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;

const mvtest::KeyPair& TestCa() {
  static const mvtest::KeyPair ca = mvtest::MakeCa("Test Origin CA");
  return ca;
}

std::shared_ptr<OriginCertIssuer> Issuer(OriginCertOptions opt = {}) {
  auto issuer = OriginCertIssuer::Make(TestCa().certPem, TestCa().keyPem, opt);
  EXPECT_TRUE(issuer) << issuer.error().message;
  return issuer ? *issuer : nullptr;
}

X509* CertOf(const TlsContext& ctx) { return SSL_CTX_get0_certificate(ctx->native_handle()); }

X509Ptr CaCert() {
  std::unique_ptr<BIO, Freer<BIO, BIO_free_all>> bio(
      BIO_new_mem_buf(TestCa().certPem.data(), static_cast<int>(TestCa().certPem.size())));
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// Empty when `cert` chains to the test CA as a TLS server certificate for `name`.
std::string VerifyError(X509* cert, const std::string& name, bool ip) {
  X509Ptr ca = CaCert();
  StorePtr store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), ca.get());
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(ctx.get(), store.get(), cert, nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (ip) X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
  else X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
  if (X509_verify_cert(ctx.get()) == 1) return "";
  return X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
}

BnPtr SerialOf(X509* cert) { return BnPtr(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr)); }

TEST(OriginCertIssuer, IssuesAServerCertificateForTheNameThatVerifiesAgainstTheCa) {
  struct Case {
    const char* asked;
    const char* verifyAs;  // the name a client checks
    bool ip;
  };
  const Case cases[] = {
      {"www.youtube.com", "www.youtube.com", false},
      {"WWW.Example.ORG.", "www.example.org", false},
      {"under_score.example", "under_score.example", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"[::1]", "::1", true},
      {"2001:DB8::7", "2001:db8::7", true},
  };
  auto issuer = Issuer();
  ASSERT_TRUE(issuer);
  BnPtr previous;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    auto ctx = issuer->ContextFor(c.asked);
    ASSERT_TRUE(ctx) << ctx.error().message;
    X509* cert = CertOf(*ctx);
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(VerifyError(cert, c.verifyAs, c.ip), "");
    // Exactly this name: a certificate for anything else would hide a wrong name.
    EXPECT_NE(VerifyError(cert, c.ip ? "192.0.2.1" : "other.example", c.ip), "");
    EXPECT_EQ(X509_check_ca(cert), 0);
    EXPECT_TRUE(X509_get_extended_key_usage(cert) & XKU_SSL_SERVER);

    EVP_PKEY* key = X509_get0_pubkey(cert);
    ASSERT_NE(key, nullptr);
    std::array<char, 64> group{};
    ASSERT_EQ(EVP_PKEY_get_group_name(key, group.data(), group.size(), nullptr), 1);
    EXPECT_STREQ(group.data(), "prime256v1");

    int days = 0, seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert)), 1);
    EXPECT_EQ(days, 31);
    EXPECT_EQ(seconds, 0);

    BnPtr serial = SerialOf(cert);
    EXPECT_EQ(BN_num_bytes(serial.get()), 16);
    EXPECT_FALSE(BN_is_negative(serial.get()));
    if (previous) {
      EXPECT_NE(BN_cmp(serial.get(), previous.get()), 0);
    }
    previous = std::move(serial);
  }
}

TEST(OriginCertIssuer, KeepsACertificatePerNameAndDropsTheLeastRecentlyUsed) {
  auto issuer = Issuer({.cacheSize = 2});
  ASSERT_TRUE(issuer);
  auto a = issuer->ContextFor("a.example");
  auto b = issuer->ContextFor("b.example");
  ASSERT_TRUE(a && b);
  // The same name in another spelling is the same entry.
  auto again = issuer->ContextFor("A.Example.");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), a->get());
  EXPECT_EQ(issuer->cached(), 2u);

  // a was used last, so c pushes b out.
  ASSERT_TRUE(issuer->ContextFor("c.example"));
  EXPECT_EQ(issuer->cached(), 2u);
  auto aKept = issuer->ContextFor("a.example");
  auto bNew = issuer->ContextFor("b.example");
  ASSERT_TRUE(aKept && bNew);
  EXPECT_EQ(aKept->get(), a->get());
  EXPECT_NE(bNew->get(), b->get());
  EXPECT_NE(BN_cmp(SerialOf(CertOf(*bNew)).get(), SerialOf(CertOf(*b)).get()), 0);
}

TEST(OriginCertIssuer, RefusesWhatNoCertificateCanNameAndAKeyThatIsNotTheCas) {
  auto issuer = Issuer();
  ASSERT_TRUE(issuer);
  // A comma would add a second name if the name reached OpenSSL's configuration syntax.
  const std::string bads[] = {"", ".", "a..example", "bad name.example",
                              "a.example,DNS:evil.example", "*.example", "line\nbreak.example",
                              std::string(64, 'a') + ".example", std::string(250, 'a') + ".example"};
  for (const auto& bad : bads) {
    EXPECT_FALSE(issuer->ContextFor(bad)) << bad;
  }
  EXPECT_EQ(issuer->cached(), 0u);

  const mvtest::KeyPair other = mvtest::MakeCa("Another CA");
  EXPECT_FALSE(OriginCertIssuer::Make(TestCa().certPem, other.keyPem));
  const mvtest::KeyPair leaf = mvtest::MakeLeaf(TestCa(), {"leaf.example"});
  EXPECT_FALSE(OriginCertIssuer::Make(leaf.certPem, leaf.keyPem)) << "a leaf is no CA";
  EXPECT_FALSE(OriginCertIssuer::Make("not pem", TestCa().keyPem));
}

// What one request over a connection to the origin brought back.
struct Answer {
  std::string error;  // the TLS handshake's or the exchange's
  std::string response;
};

// Sends a GET for `host` over `c`, after a TLS handshake as a client that trusts the test CA
// and checks the certificate for `tlsName` (sent as SNI unless it is an IP literal), when
// `tlsName` is set.
awaitable<Answer> Exchange(ConnPtr c, std::string host, std::string tlsName) {
  Answer out;
  c->SetDeadline(DeadlineIn(10s));
  if (!tlsName.empty()) {
    auto ctx = NewTlsClientContext(TlsTrust::Roots(TestCa().certPem));
    if (!ctx) co_return Answer{ctx.error().message, ""};
    auto tls = co_await TlsClient(c, *ctx, tlsName);
    if (!tls) co_return Answer{tls.error().message, ""};
    c = *tls;
  }
  const std::string get = "GET /page HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  if (auto w = co_await c->Write(asio::buffer(get)); w.err) co_return Answer{w.err->message, ""};
  std::array<char, 4096> buf{};
  for (;;) {
    auto n = co_await c->Read(asio::buffer(buf));
    if (!n) break;
    out.response.append(buf.data(), *n);
  }
  c->Close();
  co_return out;
}

TEST(OriginServer, AnswersTlsOn443UnderTheAskedNameAndPlainHttpOnOtherPorts) {
  struct Case {
    const char* host;  // the destination the stream asked for
    std::uint16_t port;
    const char* tlsName;  // empty: plain HTTP
    bool works;
  };
  const Case cases[] = {
      {"www.youtube.com", 443, "www.youtube.com", true},
      // An IP destination: no SNI, the certificate names the destination.
      {"203.0.113.7", 443, "203.0.113.7", true},
      // SNI naming another site than the destination gets that site's certificate.
      {"203.0.113.7", 443, "other.example", true},
      {"www.youtube.com", 80, "", true},
      {"www.youtube.com", 8443, "", true},
      // Port 80 stays plain: a TLS client gets an HTTP refusal, no handshake.
      {"www.youtube.com", 80, "www.youtube.com", false},
      // And 443 does not answer plain HTTP.
      {"www.youtube.com", 443, "", false},
  };
  mvtest::Run([&](Executor ex) -> awaitable<void> {
    auto origin = OriginServer::Listen(ex, "127.0.0.1:0", Issuer());
    CO_ASSERT_TRUE(origin);
    (*origin)->Start();
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port) + " tls " + c.tlsName);
      auto conn = (*origin)->Connect(c.host, c.port);
      CO_ASSERT_TRUE(conn);
      const std::string pageHost = *c.tlsName ? c.tlsName : c.host;
      Answer a = co_await Exchange(*conn, pageHost, c.tlsName);
      if (c.works) {
        EXPECT_EQ(a.error, "");
        EXPECT_TRUE(a.response.starts_with("HTTP/1.1 200")) << a.response;
        EXPECT_NE(a.response.find("<h1>" + pageHost + "</h1>"), std::string::npos) << a.response;
      } else {
        EXPECT_FALSE(a.response.starts_with("HTTP/1.1 200")) << a.response;
      }
    }
    // No certificate can carry the name: the stream gets no connection, plain HTTP still does.
    EXPECT_FALSE((*origin)->Connect("bad name", 443));
    EXPECT_TRUE((*origin)->Connect("bad name", 80));
    (*origin)->Stop();
    EXPECT_FALSE((*origin)->Connect("www.youtube.com", 443));
  });
}

}  // namespace
}  // namespace mv::refsvc
