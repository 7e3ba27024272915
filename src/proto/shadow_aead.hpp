// The AEAD primitives under a Shadowsocks stream: a keyed cipher context per direction, the
// per-direction subkey derived from the master key and a salt, and the chunk nonce.
#pragma once

#include "base/error.hpp"

#include <openssl/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace mv::shadow {

inline constexpr std::size_t kAeadNonceSize = 12;
inline constexpr std::size_t kAeadTagSize = 16;

// "key size error: need N bytes".
Error KeySizeError(std::size_t need);

// Adds one to `nonce` read as an unsigned integer whose first byte is the least significant.
void IncrementNonce(std::span<std::uint8_t> nonce) noexcept;

// One AEAD algorithm keyed once. Every seal or open re-uses the same OpenSSL context with a
// new nonce, so the per-chunk path allocates nothing.
class Aead {
 public:
  // Keys `algo` with `key` for sealing (`seal`) or for opening.
  static Result<Aead> New(const EVP_CIPHER* algo, std::span<const std::uint8_t> key, bool seal);

  // Seals `n` bytes at `in` into `n` + kAeadTagSize bytes at `out`; `out` may be `in`.
  bool Seal(const std::uint8_t* nonce, const std::uint8_t* in, std::size_t n, std::uint8_t* out);
  // Opens `n` + kAeadTagSize bytes at `in` into `n` bytes at `out` (`out` may be `in`); false
  // when the tag does not authenticate them.
  bool Open(const std::uint8_t* nonce, const std::uint8_t* in, std::size_t n, std::uint8_t* out);

 private:
  struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const noexcept;
  };
  explicit Aead(EVP_CIPHER_CTX* c) : ctx_(c) {}
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx_;
};

// The master key and the algorithm of one cipher; each direction's instance is keyed with
// HKDF-SHA1(master key, salt, "ss-subkey").
class metaCipher {
 public:
  metaCipher(std::vector<std::uint8_t> psk, const EVP_CIPHER* makeAEAD)
      : psk_(std::move(psk)), makeAEAD_(makeAEAD) {}
  ~metaCipher();
  metaCipher(const metaCipher&) = delete;
  metaCipher& operator=(const metaCipher&) = delete;

  Result<Aead> Decrypter(std::span<const std::uint8_t> salt) const { return keyed(salt, false); }
  Result<Aead> Encrypter(std::span<const std::uint8_t> salt) const { return keyed(salt, true); }
  std::size_t KeySize() const { return psk_.size(); }
  std::size_t SaltSize() const { return std::max<std::size_t>(psk_.size(), 16); }

 private:
  Result<Aead> keyed(std::span<const std::uint8_t> salt, bool seal) const;

  std::vector<std::uint8_t> psk_;
  const EVP_CIPHER* makeAEAD_;
};

using MetaCipherPtr = std::shared_ptr<const metaCipher>;

// AES-GCM for a 16-, 24- or 32-byte key ("aes: invalid key size N" otherwise).
Result<MetaCipherPtr> AESGCM(std::span<const std::uint8_t> psk);
// ChaCha20-Poly1305 (RFC 8439) for a 32-byte key (KeySizeError 32 otherwise).
Result<MetaCipherPtr> Chacha20Poly1305(std::span<const std::uint8_t> psk);

}  // namespace mv::shadow
