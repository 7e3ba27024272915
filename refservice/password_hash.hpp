// Stored password hashes: PBKDF2-HMAC-SHA256 with a random salt, kept as
// "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>" so the cost can change later.
#pragma once

#include "base/error.hpp"

#include <string>
#include <string_view>

namespace mv::refsvc {

inline constexpr int kDefaultPasswordIterations = 100000;

Result<std::string> HashPassword(std::string_view password,
                                 int iterations = kDefaultPasswordIterations);
// Whether `password` matches `stored`; the comparison takes the same time wherever the
// hashes differ. A malformed `stored` never matches.
bool VerifyPassword(std::string_view password, std::string_view stored);

}  // namespace mv::refsvc
