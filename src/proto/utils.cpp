#include "proto/utils.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <array>
#include <climits>

namespace mv {

Result<std::string> RandomToken(std::size_t n) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  // Bytes from 252 up are dropped, so that every character is equally likely.
  constexpr unsigned kUsable = 256 - 256 % kAlphabet.size();
  std::string out;
  out.reserve(n);
  std::array<unsigned char, 64> pool;
  while (out.size() < n) {
    if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1)
      return Fail(ErrorKind::other, "random source failed");
    for (unsigned char b : pool) {
      if (b >= kUsable) continue;
      out.push_back(kAlphabet[b % kAlphabet.size()]);
      if (out.size() == n) break;
    }
  }
  return out;
}

namespace {
// A failed parse leaves its reasons on the thread's OpenSSL error queue, where a later TLS
// call on the loop would take them for its own.
std::unexpected<Error> ParseFailure(const char* text) {
  ERR_clear_error();
  return Fail(ErrorKind::other, text);
}
}  // namespace

Result<RsaPublicKey> LoadRsaPulicbKeyByData(std::span<const std::byte> pem) {
  constexpr const char* kNoBlock = "fail to parse PEM block containing the public key";
  if (pem.size() > INT_MAX) return ParseFailure(kNoBlock);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  int ok = bio ? PEM_read_bio(bio.get(), &name, &header, &der, &len) : 0;
  // The label is not checked; the block's bytes alone count.
  OPENSSL_free(name);
  OPENSSL_free(header);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> derOwner(
      der, [](unsigned char* p) { OPENSSL_free(p); });
  if (ok != 1) return ParseFailure(kNoBlock);

  const unsigned char* p = der;
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, len);
  if (key == nullptr || p != der + len) {  // trailing bytes make it malformed too
    EVP_PKEY_free(key);
    return ParseFailure("fail to parse public key from PEM data");
  }
  RsaPublicKey out(key);
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
    return Fail(ErrorKind::other, "unexpected public key type");
  return out;
}

}  // namespace mv
