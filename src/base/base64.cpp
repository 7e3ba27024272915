#include "base/base64.hpp"

#include "base/printf.hpp"

#include <array>

namespace mv {
namespace {

constexpr std::string_view kStdChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> MakeDecodeMap(std::string_view chars) {
  std::array<std::uint8_t, 256> map{};
  map.fill(kInvalid);
  for (std::size_t i = 0; i < chars.size(); ++i)
    map[static_cast<unsigned char>(chars[i])] = static_cast<std::uint8_t>(i);
  return map;
}

constexpr auto kStdMap = MakeDecodeMap(kStdChars);
constexpr auto kUrlMap = MakeDecodeMap(kUrlChars);

Error CorruptInput(std::size_t at) {
  return Error::Other(Sprintf("illegal base64 data at input byte %d", at));
}

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string Base64::Encode(std::span<const std::uint8_t> in) const {
  const std::string_view chars = alphabet_ == Alphabet::url ? kUrlChars : kStdChars;
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out += chars[v >> 18 & 0x3F];
    out += chars[v >> 12 & 0x3F];
    out += chars[v >> 6 & 0x3F];
    out += chars[v & 0x3F];
  }
  const std::size_t rest = in.size() - i;
  if (rest == 0) return out;
  std::uint32_t v = in[i] << 16;
  if (rest == 2) v |= in[i + 1] << 8;
  out += chars[v >> 18 & 0x3F];
  out += chars[v >> 12 & 0x3F];
  if (rest == 2) out += chars[v >> 6 & 0x3F];
  if (padded_) out.append(rest == 1 ? "==" : "=");
  return out;
}

std::string Base64::Encode(std::string_view bytes) const {
  return Encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Base64::Partial Base64::DecodePartial(std::string_view src) const {
  const auto& map = alphabet_ == Alphabet::url ? kUrlMap : kStdMap;
  Partial out;
  out.bytes.reserve(src.size() / 4 * 3 + 3);
  std::size_t si = 0;
  for (;;) {
    // One group of up to four characters.
    std::array<std::uint8_t, 4> group{};
    std::size_t len = 4;
    bool last = false;
    for (std::size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        if (j == 1 || padded_) {
          out.err = CorruptInput(si - j);
          return out;
        }
        len = j;
        last = true;
        break;
      }
      const char c = src[si++];
      if (const auto v = map[static_cast<unsigned char>(c)]; v != kInvalid) {
        group[j] = v;
        continue;
      }
      if (IsLineBreak(c)) {
        --j;
        continue;
      }
      if (!padded_ || c != '=' || j < 2) {
        out.err = CorruptInput(si - 1);
        return out;
      }
      // Padding: "xx==" or "xxx=", then only line breaks may follow.
      if (j == 2) {
        while (si < src.size() && IsLineBreak(src[si])) ++si;
        if (si == src.size()) {
          out.err = CorruptInput(src.size());
          return out;
        }
        if (src[si] != '=') {
          out.err = CorruptInput(si - 1);
          return out;
        }
        ++si;
      }
      while (si < src.size() && IsLineBreak(src[si])) ++si;
      if (si < src.size()) out.err = CorruptInput(si);
      len = j;
      last = true;
      break;
    }
    const std::uint32_t v = group[0] << 18 | group[1] << 12 | group[2] << 6 | group[3];
    out.bytes.push_back(static_cast<std::uint8_t>(v >> 16));
    if (len >= 3) out.bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    if (len == 4) out.bytes.push_back(static_cast<std::uint8_t>(v));
    if (last) return out;
  }
}

Result<std::vector<std::uint8_t>> Base64::Decode(std::string_view text) const {
  auto partial = DecodePartial(text);
  if (partial.err) return Fail(std::move(*partial.err));
  return std::move(partial.bytes);
}

}  // namespace mv
