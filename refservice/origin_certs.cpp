/*
 * Makes TLS server contexts on demand, each with its own key and a certificate signed by the given
 * CA for one host name or IP address. ContextFor normalises the name, looks in a
 * least-recently-used cache and calls issue on a miss. During a handshake OnServerName compares
 * the client's SNI with the context's name and, if they differ, goes back to ContextFor and
 * switches the connection over. Lookups reorder the cache and no lock is taken here, so calls into
 * one issuer must not overlap.
 */
#include "refservice/origin_certs.hpp"

#include "base/log.hpp"
#include "refservice/origin_map.hpp"

#include <boost/asio/ip/address.hpp>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>

namespace mv::refsvc {

namespace {

// The free function is a template argument, so the deleter stores nothing, and unique_ptr does not
// call it for null.
template <class T, void (*F)(T*)>
struct Freer {
  void operator()(T* p) const { F(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Freer<GENERAL_NAMES, GENERAL_NAMES_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Freer<X509_EXTENSION, X509_EXTENSION_free>>;

// DNS allows 253 characters for a name in text form and 63 for one label.
constexpr std::size_t kMaxNameLength = 253;
constexpr std::size_t kMaxLabelLength = 63;
// X.520 bounds a common name to 64 characters; longer names live in the SAN alone.
constexpr std::size_t kMaxCommonName = 64;

Error CertError(std::string what) { return Error::Other("origin certificate: " + std::move(what)); }

// Names come from clients; a log line shows them without control characters.
std::string Printable(std::string_view text) {
  // Keeps at most 254 characters, so an overlong name cannot flood the log. Bytes from 0x80 up
  // become '?' whether char is signed (they are below 0x20) or not (they are above 0x7e).
  std::string out(text.substr(0, kMaxNameLength + 1));
  for (char& c : out)
    if (c < 0x20 || c > 0x7e) c = '?';
  return out;
}

// Letters, digits, '-' and '_' in dot-separated labels: what a site's name can be, and
// nothing a certificate could be made to say more with.
bool IsHostName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  // Counts the characters since the last dot: "a..b" fails at the second dot and "a." at the end,
  // both with a count of 0. Upper case is refused, so names must go through CanonicalName first.
  std::size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > kMaxLabelLength) return false;
  }
  return label > 0;
}

// The form certificates are issued and cached for: lower case without a final dot, an IP
// literal in its standard spelling without brackets.
Result<std::string> CertName(std::string_view name) {
  // "[::1]" becomes "::1"; "[]" is too short to strip and fails later as a host name.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  error_code notIp;
  const auto ip = asio::ip::make_address(std::string(name), notIp);
  // One spelling for each address means that "0:0:0:0:0:0:0:1" and "::1" share a cache entry.
  if (!notIp) return ip.to_string();
  std::string host = CanonicalName(name);
  if (!IsHostName(host)) return Fail(CertError("not a host name: \"" + Printable(name) + "\""));
  return host;
}

// Returns an entry the caller must free or hand over, or null on failure. An address is stored as
// its 4 or 16 raw bytes, the form an IP entry requires, and a host name as text.
GENERAL_NAME* SubjectAltName(const std::string& name) {
  error_code notIp;
  const auto ip = asio::ip::make_address(name, notIp);
  ASN1_STRING* value = notIp ? ASN1_IA5STRING_new() : ASN1_OCTET_STRING_new();
  bool ok = value != nullptr;
  if (ok && notIp) {
    ok = ASN1_STRING_set(value, name.data(), static_cast<int>(name.size())) == 1;
  } else if (ok && ip.is_v4()) {
    const auto bytes = ip.to_v4().to_bytes();
    ok = ASN1_STRING_set(value, bytes.data(), static_cast<int>(bytes.size())) == 1;
  } else if (ok) {
    const auto bytes = ip.to_v6().to_bytes();
    ok = ASN1_STRING_set(value, bytes.data(), static_cast<int>(bytes.size())) == 1;
  }
  GENERAL_NAME* gn = ok ? GENERAL_NAME_new() : nullptr;
  if (!gn) {
    // Nothing owns the string yet, so it is freed by hand; freeing null does nothing.
    ASN1_STRING_free(value);
    return nullptr;
  }
  // From here the entry owns the string, so it must not be freed separately.
  GENERAL_NAME_set0_value(gn, notIp ? GEN_DNS : GEN_IPADD, value);
  return gn;
}

// Extensions with fixed values (never outside text, which the configuration syntax would
// read as more than one value).
bool AddFixedExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The key identifier extensions are computed from these two certificates: "hash" from the
  // subject's public key, "keyid" from the issuer.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext stores a copy, so ext is still freed here; -1 appends it after the others.
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool SetRandomSerial(X509* cert) {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return false;
  // Positive and of full length, as RFC 5280 asks (at most 20 octets).
  bytes[0] = static_cast<unsigned char>((bytes[0] & 0x7f) | 0x40);
  // The first byte now lies from 0x40 to 0x7f (0x00 becomes 0x40, 0xff becomes 0x7f), which leaves
  // 126 random bits.
  BnPtr bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  return bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

long Seconds(Duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// A server context whose servername callback can reach the issuer, for as long as the
// context lives: the context shares its life with this holder.
struct NameContext {
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  std::string name;
  // Weak, because the issuer's cache holds the contexts: a strong pointer would close a cycle and
  // neither would be freed.
  std::weak_ptr<OriginCertIssuer> issuer;
};

// A client asking by SNI for another name than the one the connection was opened for
// (a name that resolves to the origin while the CONNECT named an IP, say) gets its own.
int OnServerName(SSL* ssl, int* alert, void* arg) {
  const auto* holder = static_cast<const NameContext*>(arg);
  const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (!sni) return SSL_TLSEXT_ERR_OK;  // the destination's name stands
  auto asked = CertName(sni);
  // Both names are in normal form, so a mere difference in case does not lead to another
  // certificate.
  if (asked && *asked == holder->name) return SSL_TLSEXT_ERR_OK;
  auto issuer = holder->issuer.lock();
  // This error stands if the issuer is already gone, and the handshake is then refused like one
  // for a bad name.
  Result<TlsContext> other = Fail(Error::Closed());
  if (!asked) other = Fail(asked.error());
  else if (issuer) other = issuer->ContextFor(*asked);
  if (!other) {
    Log("[origin] TLS for %s refused: %s", holder->name, other.error());
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  // OpenSSL takes its own reference to the SSL_CTX, so that object stays when `other` goes out of
  // scope or the cache evicts its entry.
  SSL_set_SSL_CTX(ssl, (*other)->native_handle());
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

struct OriginCertIssuer::Ca {
  X509Ptr cert;
  PKeyPtr key;
};

Result<std::shared_ptr<OriginCertIssuer>> OriginCertIssuer::Make(std::string_view caCertPem,
                                                                std::string_view caKeyPem,
                                                                OriginCertOptions opt) {
  auto ca = std::make_unique<Ca>();
  // The BIO reads the caller's memory without copying it, so the text only has to last for this
  // call.
  BioPtr certBio(BIO_new_mem_buf(caCertPem.data(), static_cast<int>(caCertPem.size())));
  if (certBio) ca->cert.reset(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  if (!ca->cert) return Fail(Error::Other("origin CA: no PEM certificate"));
  BioPtr keyBio(BIO_new_mem_buf(caKeyPem.data(), static_cast<int>(caKeyPem.size())));
  if (keyBio) ca->key.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!ca->key) return Fail(Error::Other("origin CA: no PEM private key"));
  if (X509_check_private_key(ca->cert.get(), ca->key.get()) != 1)
    return Fail(Error::Other("origin CA: the key does not match the certificate"));
  // X509_check_ca has several nonzero results for different kinds of CA, so only 0 means a
  // refusal.
  if (X509_check_ca(ca->cert.get()) == 0)
    return Fail(Error::Other("origin CA: the certificate is no CA"));
  // With a limit of 0 ContextFor would evict each context as soon as it was added.
  if (opt.cacheSize == 0) opt.cacheSize = 1;
  return std::make_shared<OriginCertIssuer>(std::move(ca), opt);
}

OriginCertIssuer::OriginCertIssuer(std::unique_ptr<Ca> ca, OriginCertOptions opt)
    : ca_(std::move(ca)), opt_(opt) {}

// Defined here because destroying the unique_ptr needs the complete Ca type.
OriginCertIssuer::~OriginCertIssuer() = default;

Result<TlsContext> OriginCertIssuer::ContextFor(std::string_view asked) {
  auto name = CertName(asked);
  if (!name) return Fail(name.error());
  if (auto it = byName_.find(*name); it != byName_.end()) {
    // Splicing moves the list node to the front without invalidating iterators, so those kept in
    // byName_ stay good.
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }
  auto ctx = issue(*name);
  if (!ctx) return Fail(ctx.error());
  order_.emplace_front(*name, *ctx);
  byName_[*name] = order_.begin();
  // With a limit of 2 and the order b, a, asking for c leaves c, b and drops a; had a been asked
  // for just before, b would go instead.
  while (order_.size() > opt_.cacheSize) {
    // The map entry goes first, since its key is read from the list node that pop_back destroys.
    byName_.erase(order_.back().first);
    order_.pop_back();
  }
  return ctx;
}

Result<TlsContext> OriginCertIssuer::issue(const std::string& name) {
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Fail(CertError("key generation failed"));
  X509Ptr cert(X509_new());
  // The start time is moved back by validBefore, so a client whose clock is somewhat slow still
  // accepts a new certificate.
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 || !SetRandomSerial(cert.get()) ||
      !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -Seconds(opt_.validBefore)) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), Seconds(opt_.validAfter)) ||
      X509_set_pubkey(cert.get(), key.get()) != 1 ||
      X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_->cert.get())) != 1)
    return Fail(CertError("cannot fill in the certificate for " + name));

  X509_NAME* subject = X509_get_subject_name(cert.get());
  const auto* org = reinterpret_cast<const unsigned char*>("Moravel local origin");
  bool ok = X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC, org, -1, -1, 0) == 1;
  if (ok && name.size() <= kMaxCommonName) {
    const auto* cn = reinterpret_cast<const unsigned char*>(name.c_str());
    ok = X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, cn, -1, -1, 0) == 1;
  }
  NamesPtr names(GENERAL_NAMES_new());
  GENERAL_NAME* gn = SubjectAltName(name);
  // A successful push hands gn to the list; on failure it is still ours and is freed by hand.
  if (!names || !gn || sk_GENERAL_NAME_push(names.get(), gn) <= 0) {
    GENERAL_NAME_free(gn);
    return Fail(CertError("cannot name " + name + " in a certificate"));
  }
  // The names go in as a built structure rather than as configuration text, so nothing in a name
  // can be read as syntax.
  ok = ok && X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1;
  ok = ok && AddFixedExt(cert.get(), ca_->cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
       AddFixedExt(cert.get(), ca_->cert.get(), NID_key_usage, "critical,digitalSignature") &&
       AddFixedExt(cert.get(), ca_->cert.get(), NID_ext_key_usage, "serverAuth") &&
       AddFixedExt(cert.get(), ca_->cert.get(), NID_subject_key_identifier, "hash") &&
       AddFixedExt(cert.get(), ca_->cert.get(), NID_authority_key_identifier, "keyid");
  // The signature covers the finished contents, so each field and extension must be in place
  // before it. X509_sign returns the signature's length, hence the test against 0.
  if (!ok || X509_sign(cert.get(), ca_->key.get(), EVP_sha256()) <= 0)
    return Fail(CertError("cannot make the certificate for " + name));

  auto holder = std::make_shared<NameContext>();
  holder->name = name;
  // Needs the issuer to be owned by a shared_ptr, as Make arranges; otherwise the weak pointer
  // would be empty.
  holder->issuer = weak_from_this();
  SSL_CTX* ssl = holder->ssl.native_handle();
  SSL_CTX_set_min_proto_version(ssl, TLS1_2_VERSION);
  // The context takes its own references to certificate and key, so the local pointers can release
  // theirs on return.
  if (SSL_CTX_use_certificate(ssl, cert.get()) != 1 || SSL_CTX_use_PrivateKey(ssl, key.get()) != 1)
    return Fail(CertError("cannot use the certificate for " + name));
  SSL_CTX_set_tlsext_servername_callback(ssl, OnServerName);
  // OpenSSL keeps only this raw pointer, so the holder has to live as long as the context; the
  // result returned below shares ownership of it.
  SSL_CTX_set_tlsext_servername_arg(ssl, holder.get());
  return TlsContext(holder, &holder->ssl);
}

}  // namespace mv::refsvc
