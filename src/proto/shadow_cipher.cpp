/*
 * Turns a cipher name and key into an object that wraps connections. PickCipher normalises the
 * name, finds its table entry, settles the key and has the entry's factory build the metaCipher.
 * The resulting aeadCipher shares that one immutable object with each stream it creates, while
 * salts and nonces belong to the streams.
 */
#include "proto/shadow_cipher.hpp"

#include "proto/shadow_stream.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace mv::shadow {

namespace {

// `keySize` is both the length that kdf must produce and the only key length accepted. AESGCM can
// serve three rows because it picks the variant from that length.
struct CipherEntry {
  std::string_view name;
  std::size_t keySize;
  Result<MetaCipherPtr> (*make)(std::span<const std::uint8_t> psk);
};

constexpr std::array kCiphers{
    CipherEntry{"AEAD_AES_128_GCM", 16, AESGCM},
    CipherEntry{"AEAD_AES_192_GCM", 24, AESGCM},
    CipherEntry{"AEAD_AES_256_GCM", 32, AESGCM},
    CipherEntry{"AEAD_CHACHA20_POLY1305", 32, Chacha20Poly1305},
};

// The 192-bit alias is spelled with 196 as the proxy lists have it; "AES-192-GCM" is no alias.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kAliases{{
    {"AES-128-GCM", "AEAD_AES_128_GCM"},
    {"AES-196-GCM", "AEAD_AES_192_GCM"},
    {"AES-256-GCM", "AEAD_AES_256_GCM"},
    {"CHACHA20-IETF-POLY1305", "AEAD_CHACHA20_POLY1305"},
}};

std::string Upper(std::string_view s) {
  std::string out(s);
  // The cast matters: toupper is undefined for negative values other than EOF, which a plain char
  // may hold.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Sends nothing yet; the stream writes its salt at the first Write.
ConnPtr aeadCipher::StreamConn(ConnPtr conn) const {
  return std::make_shared<streamConn>(std::move(conn), aead_);
}

std::vector<std::uint8_t> kdf(std::string_view password, std::size_t keySize) {
  std::vector<std::uint8_t> key;
  std::array<std::uint8_t, 16> digest{};
  std::vector<std::uint8_t> input;
  // Each round adds 16 bytes. A 24-byte key takes two rounds, and the final resize drops the last
  // 8 of 32 bytes.
  while (key.size() < keySize) {
    // The first round hashes the password alone; later ones the previous digest before it.
    input.assign(key.empty() ? key.end() : key.end() - digest.size(), key.end());
    input.insert(input.end(), password.begin(), password.end());
    unsigned int len = 0;
    if (EVP_Digest(input.data(), input.size(), digest.data(), &len, EVP_md5(), nullptr) != 1) {
      std::fprintf(stderr, "fatal: MD5 unavailable\n");
      std::abort();
    }
    key.insert(key.end(), digest.begin(), digest.end());
  }
  OPENSSL_cleanse(input.data(), input.size());
  key.resize(keySize);
  return key;
}

Result<CipherPtr> PickCipher(std::string_view name, std::span<const std::uint8_t> key,
                             std::string_view password) {
  std::string upper = Upper(name);
  // Returns before the size check, so the key is ignored for this cipher.
  if (upper == "DUMMY") return std::make_shared<const dummy>();
  // No alias equals a full name, so at most one replacement happens even though the loop runs on.
  for (const auto& [alias, real] : kAliases) {
    if (upper == alias) upper = real;
  }
  auto entry = std::find_if(kCiphers.begin(), kCiphers.end(),
                            [&](const CipherEntry& e) { return e.name == upper; });
  if (entry == kCiphers.end()) return Fail(Error::Other("cipher not supported"));

  std::vector<std::uint8_t> psk(key.begin(), key.end());
  // A supplied key wins over the password. With neither, the empty key fails the size check below.
  if (psk.empty() && !password.empty()) psk = kdf(password, entry->keySize);
  if (psk.size() != entry->keySize) return Fail(KeySizeError(entry->keySize));
  auto aead = entry->make(psk);
  // The factory has stored its own copy, so this one is wiped before the result is examined.
  OPENSSL_cleanse(psk.data(), psk.size());
  if (!aead) return Fail(aead.error());
  return std::make_shared<const aeadCipher>(*std::move(aead));
}

}  // namespace mv::shadow
