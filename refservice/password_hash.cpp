/*
 * Turns a password into a self-describing text record and checks a password against such a record.
 * Both directions run the same PBKDF2 step, Derive; verification takes the salt and iteration
 * count from the record, so records made with another count keep working.
 */
#include "refservice/password_hash.hpp"

#include "base/printf.hpp"
#include "base/hex.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <vector>

namespace mv::refsvc {
namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
constexpr int kMaxIterations = 10'000'000;  // a stored value beyond this is damage, not cost

bool Derive(std::string_view password, std::span<const std::uint8_t> salt, int iterations,
            std::span<std::uint8_t> out) {
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                           static_cast<int>(salt.size()), iterations, EVP_sha256(),
                           static_cast<int>(out.size()), out.data()) == 1;
}

}  // namespace

Result<std::string> HashPassword(std::string_view password, int iterations) {
  std::uint8_t salt[kSaltBytes];
  // A fresh salt for each call gives equal passwords different records, so two records cannot be
  // compared as text.
  if (RAND_bytes(salt, sizeof salt) != 1) return Fail(Error::Other("random source failed"));
  std::uint8_t hash[kHashBytes];
  if (!Derive(password, salt, iterations, hash)) return Fail(Error::Other("PBKDF2 failed"));
  return Sprintf("%s$%d$%s$%s", kScheme, iterations, HexEncode(salt), HexEncode(hash));
}

bool VerifyPassword(std::string_view password, std::string_view stored) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto end = stored.find('$', start);
    // For the last part `end` is npos, and substr cuts the huge length down to what is left.
    parts.push_back(stored.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (parts.size() != 4 || parts[0] != kScheme) return false;
  int iterations = 0;
  auto [ptr, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), iterations);
  // The whole field must be a number: "100000x" stops short of the end and fails, and a value too
  // big for int sets ec. The upper bound is checked before deriving, so a damaged record cannot
  // tie up the thread.
  if (ec != std::errc() || ptr != parts[1].data() + parts[1].size() || iterations < 1 ||
      iterations > kMaxIterations)
    return false;
  auto salt = HexDecode(parts[2]);
  auto want = HexDecode(parts[3]);
  // The comparison below reads kHashBytes from `want`, so any other length has to be turned away
  // here.
  if (!salt || !want || want->size() != kHashBytes) return false;
  std::uint8_t got[kHashBytes];
  if (!Derive(password, *salt, iterations, got)) return false;
  return CRYPTO_memcmp(got, want->data(), kHashBytes) == 0;
}

}  // namespace mv::refsvc
