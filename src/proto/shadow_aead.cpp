/*
 * Wraps OpenSSL's HKDF and AEAD ciphers for Shadowsocks streams. The two factories at the end
 * check the key size and pair the master key with an algorithm in a metaCipher. For each salt,
 * that object derives a subkey and keys an Aead with it, which then seals or opens chunks. The
 * caller supplies the nonces and advances them with IncrementNonce; a nonce must not be used twice
 * for sealing under one subkey.
 */
#include "proto/shadow_aead.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace mv::shadow {

namespace {

// The largest key the factories accept, so the stack buffer in keyed() fits each subkey.
constexpr std::size_t kMaxSubkeySize = 32;

// HKDF cannot fail for our output lengths; if OpenSSL says otherwise it is broken.
[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::abort();
}

void Subkey(std::span<const std::uint8_t> psk, std::span<const std::uint8_t> salt,
            std::span<std::uint8_t> out) {
  // Fetched once and kept for the life of the process; later derivations reuse it.
  static EVP_KDF* const hkdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  if (!hkdf) Fatal("HKDF unavailable");
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(hkdf),
                                                                &EVP_KDF_CTX_free);
  // The array ends in a zero byte that is not part of the info, hence the `- 1` below: 9 bytes are
  // passed.
  static const char kInfo[] = "ss-subkey";
  // Writable because the parameter constructor takes a plain char*; the size 0 given with it means
  // the string's own length.
  char digest[] = "SHA1";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(psk.data()),
                                        psk.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                        const_cast<std::uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kInfo),
                                        sizeof kInfo - 1),
      OSSL_PARAM_construct_end(),
  };
  if (!ctx || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1)
    Fatal("HKDF-SHA1 derivation failed");
}

}  // namespace

Error KeySizeError(std::size_t need) {
  return Error::Other("key size error: need " + std::to_string(need) + " bytes");
}

void IncrementNonce(std::span<std::uint8_t> nonce) noexcept {
  // The carry moves on only while a byte wraps to zero: FF 00 becomes 00 01. A nonce of all FF
  // wraps to all zeros.
  for (auto& b : nonce) {
    if (++b != 0) return;
  }
}

void Aead::CtxFree::operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }

// Sets the key and direction but no nonce, which each Seal or Open brings. The key's length is not
// checked here: OpenSSL reads as many bytes as `algo` needs, so the caller must match them.
Result<Aead> Aead::New(const EVP_CIPHER* algo, std::span<const std::uint8_t> key, bool seal) {
  Aead a(EVP_CIPHER_CTX_new());
  if (!a.ctx_ ||
      EVP_CipherInit_ex(a.ctx_.get(), algo, nullptr, key.data(), nullptr, seal ? 1 : 0) != 1)
    return Fail(Error::Other("cipher: cannot set up the AEAD"));
  return a;
}

bool Aead::Seal(const std::uint8_t* nonce, const std::uint8_t* in, std::size_t n,
                std::uint8_t* out) {
  auto* c = ctx_.get();
  int len = 0;
  // Null cipher and key arguments keep what New set and change only the nonce.
  if (n > INT_MAX || EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce) != 1) return false;
  if (n > 0 && EVP_EncryptUpdate(c, out, &len, in, static_cast<int>(n)) != 1) return false;
  // Final adds no ciphertext for these modes but completes the tag, so it must run before the tag
  // is fetched. The tag lands right after the `n` sealed bytes.
  if (EVP_EncryptFinal_ex(c, out + len, &len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out + n) == 1;
}

bool Aead::Open(const std::uint8_t* nonce, const std::uint8_t* in, std::size_t n,
                std::uint8_t* out) {
  auto* c = ctx_.get();
  int len = 0;
  if (n > INT_MAX || EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce) != 1) return false;
  // The tag is copied into the context before `out` (possibly `in`) is overwritten.
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize,
                          const_cast<std::uint8_t*>(in + n)) != 1)
    return false;
  if (n > 0 && EVP_DecryptUpdate(c, out, &len, in, static_cast<int>(n)) != 1) return false;
  // Only this call checks the tag. By then the plaintext is already in `out`, so on false the
  // caller must discard it.
  return EVP_DecryptFinal_ex(c, out + len, &len) == 1;
}

// The master key does not outlive the cipher in freed memory.
metaCipher::~metaCipher() { OPENSSL_cleanse(psk_.data(), psk_.size()); }

Result<Aead> metaCipher::keyed(std::span<const std::uint8_t> salt, bool seal) const {
  std::array<std::uint8_t, kMaxSubkeySize> subkey{};
  // The subkey is as long as the master key, for example 16 bytes for AES-128.
  auto key = std::span(subkey).first(psk_.size());
  Subkey(psk_, salt, key);
  auto a = Aead::New(makeAEAD_, key, seal);
  // The context has its own key schedule by now, so the stack copy is wiped whether or not New
  // succeeded.
  OPENSSL_cleanse(subkey.data(), subkey.size());
  return a;
}

// The key length alone selects the AES variant. OpenSSL's algorithm objects are static, so the raw
// pointer kept in the metaCipher needs no owner.
Result<MetaCipherPtr> AESGCM(std::span<const std::uint8_t> psk) {
  const EVP_CIPHER* algo = nullptr;
  switch (psk.size()) {
    case 16: algo = EVP_aes_128_gcm(); break;
    case 24: algo = EVP_aes_192_gcm(); break;
    case 32: algo = EVP_aes_256_gcm(); break;
    default: return Fail(Error::Other("aes: invalid key size " + std::to_string(psk.size())));
  }
  return std::make_shared<const metaCipher>(std::vector(psk.begin(), psk.end()), algo);
}

Result<MetaCipherPtr> Chacha20Poly1305(std::span<const std::uint8_t> psk) {
  if (psk.size() != 32) return Fail(KeySizeError(32));
  return std::make_shared<const metaCipher>(std::vector(psk.begin(), psk.end()),
                                            EVP_chacha20_poly1305());
}

}  // namespace mv::shadow
