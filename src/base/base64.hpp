// Base64 of RFC 4648, with the standard ("+" "/") or URL-safe ("-" "_") alphabet, with or
// without "=" padding.
#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mv {

class Base64 {
 public:
  enum class Alphabet : std::uint8_t { standard, url };

  constexpr Base64(Alphabet alphabet, bool padded) : alphabet_(alphabet), padded_(padded) {}

  std::string Encode(std::span<const std::uint8_t> bytes) const;
  std::string Encode(std::string_view bytes) const;

  // What a decode produced: the bytes of every group before the first bad input, and the
  // error at that input if there was one.
  struct Partial {
    std::vector<std::uint8_t> bytes;
    std::optional<Error> err;
  };
  // Line feeds and carriage returns are skipped. A bad character, a group cut short, or
  // input after the padding is an error "illegal base64 data at input byte N"; the bytes of
  // the groups before it are kept (of a padded last group followed by more input, too).
  Partial DecodePartial(std::string_view text) const;
  // All or nothing.
  Result<std::vector<std::uint8_t>> Decode(std::string_view text) const;

 private:
  Alphabet alphabet_;
  bool padded_;
};

inline constexpr Base64 kBase64Std{Base64::Alphabet::standard, true};
inline constexpr Base64 kBase64RawStd{Base64::Alphabet::standard, false};
inline constexpr Base64 kBase64Url{Base64::Alphabet::url, true};
inline constexpr Base64 kBase64RawUrl{Base64::Alphabet::url, false};

}  // namespace mv
