// Small helpers of the protocol layer: random tokens and the update key reader.
#pragma once

#include "base/error.hpp"

#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <span>
#include <string>

namespace mv {

// `n` characters, each drawn uniformly from "abcdefghijklmnopqrstuvwxyz0123456789" with the
// system's cryptographically secure random source. Fails only when that source does.
Result<std::string> RandomToken(std::size_t n);

// An RSA public key (shared, immutable).
class RsaPublicKey {
 public:
  explicit RsaPublicKey(EVP_PKEY* owned) : key_(owned, EVP_PKEY_free) {}
  EVP_PKEY* get() const { return key_.get(); }

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

// The RSA key of the first PEM block of `pem` (whatever its label), read as a DER
// SubjectPublicKeyInfo.
Result<RsaPublicKey> LoadRsaPulicbKeyByData(std::span<const std::byte> pem);
inline Result<RsaPublicKey> LoadRsaPulicbKeyByData(std::string_view pem) {
  return LoadRsaPulicbKeyByData(std::as_bytes(std::span(pem.data(), pem.size())));
}

}  // namespace mv
