/*
 * Makes short-lived X.509 certificates with P-256 keys and hands them out as PEM text, with no
 * files involved. A CA signs itself; a leaf is built by reading the CA's PEM back and signing with
 * its key. In both, the fields and extensions are set first and the signature comes last, since it
 * covers them. The OpenSSL objects sit in owning pointers, so they are freed when a check throws.
 */
#include "support/certs.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <memory>
#include <stdexcept>

namespace mvtest {
namespace {

// The free function is part of the type, so the pointer carries no extra state. F must return
// void, which is why Bio uses BIO_free_all and not BIO_free, which returns int.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

PKey NewKey() { return PKey(EVP_EC_gen("P-256")); }

std::string ToPem(X509* c) {
  Bio b(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_X509(b.get(), c) == 1, "write cert");
  char* p = nullptr;
  // p points into the BIO's own buffer, which has no terminating zero, so the text is copied by
  // length before b is freed.
  long n = BIO_get_mem_data(b.get(), &p);
  return std::string(p, static_cast<std::size_t>(n));
}

std::string ToPem(EVP_PKEY* k) {
  Bio b(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase: the key is written unencrypted, so KeyFrom can read it back
  // without a prompt.
  Check(PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "write key");
  char* p = nullptr;
  long n = BIO_get_mem_data(b.get(), &p);
  return std::string(p, static_cast<std::size_t>(n));
}

// Gives null for text that does not parse; MakeLeaf checks this and KeyFrom's result together.
Cert CertFrom(const std::string& pem) {
  Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Cert(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
}

PKey KeyFrom(const std::string& pem) {
  Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return PKey(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
}

void AddExt(X509* c, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The subject and issuer must be known here because some values are computed from them: "hash"
  // is derived from the subject's public key, which NewCert has already set.
  X509V3_set_ctx(&ctx, issuer, c, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(e != nullptr, "extension");
  // Adds a copy at the end of the list, so e is still ours to free.
  X509_add_ext(c, e, -1);
  X509_EXTENSION_free(e);
}

Cert NewCert(EVP_PKEY* key, const std::string& cn, int validDays) {
  // Counts up over the whole process, so certificates from one CA get different serial numbers.
  static long serial = 1;
  Cert c(X509_new());
  // Versions count from zero: 2 means v3, which extensions require.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial++);
  // A normal certificate starts a minute ago, to allow for small clock differences. With validDays
  // = -1 it runs from two days ago to one day ago, so the start still comes before the end.
  long from = validDays < 0 ? 86400L * (validDays - 1) : -60;
  X509_gmtime_adj(X509_getm_notBefore(c.get()), from);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 86400L * validDays);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return c;
}

}  // namespace

KeyPair MakeCa(const std::string& cn) {
  PKey key = NewKey();
  Cert c = NewCert(key.get(), cn, 30);
  X509_set_issuer_name(c.get(), X509_get_subject_name(c.get()));
  AddExt(c.get(), c.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExt(c.get(), c.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExt(c.get(), c.get(), NID_subject_key_identifier, "hash");
  Check(X509_sign(c.get(), key.get(), EVP_sha256()) > 0, "sign CA");
  return {ToPem(c.get()), ToPem(key.get())};
}

KeyPair MakeLeaf(const KeyPair& ca, const std::vector<std::string>& names, int validDays) {
  Cert caCert = CertFrom(ca.certPem);
  PKey caKey = KeyFrom(ca.keyPem);
  Check(caCert && caKey, "read CA");
  PKey key = NewKey();
  Cert c = NewCert(key.get(), names.empty() ? "leaf" : names.front(), validDays);
  X509_set_issuer_name(c.get(), X509_get_subject_name(caCert.get()));
  std::string san;
  for (const auto& n : names) {
    bool ip = !n.empty() && (std::isdigit(static_cast<unsigned char>(n[0])) || n.find(':') != std::string::npos);
    san += (san.empty() ? "" : ",") + std::string(ip ? "IP:" : "DNS:") + n;
  }
  if (!san.empty()) AddExt(c.get(), caCert.get(), NID_subject_alt_name, san);
  AddExt(c.get(), caCert.get(), NID_basic_constraints, "CA:FALSE");
  AddExt(c.get(), caCert.get(), NID_ext_key_usage, "serverAuth");
  Check(X509_sign(c.get(), caKey.get(), EVP_sha256()) > 0, "sign leaf");
  return {ToPem(c.get()), ToPem(key.get())};
}

}  // namespace mvtest
