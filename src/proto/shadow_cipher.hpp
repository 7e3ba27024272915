// Choosing a Shadowsocks cipher by name and turning the proxy's key (or a password) into it.
#pragma once

#include "net/conn.hpp"
#include "proto/shadow_aead.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace mv::shadow {

class Cipher {
 public:
  virtual ~Cipher() = default;
  // A connection that encrypts what is written to it and decrypts what is read from it.
  virtual ConnPtr StreamConn(ConnPtr conn) const = 0;
};

using CipherPtr = std::shared_ptr<const Cipher>;

// Wraps connections in an AEAD `streamConn`.
class aeadCipher final : public Cipher {
 public:
  explicit aeadCipher(MetaCipherPtr aead) : aead_(std::move(aead)) {}
  ConnPtr StreamConn(ConnPtr conn) const override;
  const metaCipher& description() const { return *aead_; }

 private:
  MetaCipherPtr aead_;
};

// The pass-through cipher: the connection itself.
class dummy final : public Cipher {
 public:
  ConnPtr StreamConn(ConnPtr conn) const override { return conn; }
};

// EVP_BytesToKey with MD5, one round and no salt: MD5(password), then MD5(previous digest
// followed by password), ... joined and cut to `keySize` bytes.
std::vector<std::uint8_t> kdf(std::string_view password, std::size_t keySize);

// The cipher `name` (case-insensitive; aliases "AES-128-GCM", "AES-196-GCM", "AES-256-GCM",
// "CHACHA20-IETF-POLY1305"; "DUMMY" passes bytes through) keyed with `key`, or when `key` is
// empty with the key derived from `password`. Fails with "cipher not supported" or with
// KeySizeError.
Result<CipherPtr> PickCipher(std::string_view name, std::span<const std::uint8_t> key,
                             std::string_view password);

}  // namespace mv::shadow
