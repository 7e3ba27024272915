#include "app/tar_reader.hpp"

#include <algorithm>
#include <limits>

namespace mv {

namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

Error UnexpectedEof() { return Error::Other("unexpected EOF"); }
Error BadHeader(std::string_view why) {
  return Error::Other("invalid tar header: " + std::string(why));
}

// Header field offsets and lengths of the ustar layout (GNU and V7 share the first ones).
struct Field {
  std::size_t off, len;
};
constexpr Field kName{0, 100};
constexpr Field kSize{124, 12};
constexpr Field kChksum{148, 8};
constexpr std::size_t kTypeflag = 156;
constexpr Field kMagic{257, 6};
constexpr Field kPrefix{345, 155};

std::string_view FieldOf(std::string_view block, Field f) { return block.substr(f.off, f.len); }

// A NUL-terminated string field.
std::string_view CString(std::string_view b) { return b.substr(0, b.find('\0')); }

std::optional<std::int64_t> ParseOctal(std::string_view b) {
  auto not_pad = [](char c) { return c != ' ' && c != '\0'; };
  auto first = std::find_if(b.begin(), b.end(), not_pad);
  auto last = std::find_if(b.rbegin(), b.rend(), not_pad).base();
  std::int64_t x = 0;
  for (auto it = first; it < last; ++it) {
    if (*it < '0' || *it > '7') return std::nullopt;
    if (x > (kInt64Max >> 3)) return std::nullopt;
    x = x * 8 + (*it - '0');
  }
  return x;
}

// An octal number, or a base-256 one when the field's top bit is set (sizes of 8 GiB and more).
// Negative and overflowing numbers give nullopt.
std::optional<std::int64_t> ParseNumeric(std::string_view b) {
  auto first = static_cast<unsigned char>(b.empty() ? 0 : b[0]);
  if (!(first & 0x80)) return ParseOctal(b);
  if (first & 0x40) return std::nullopt;  // negative
  std::uint64_t x = first & 0x3f;
  for (char c : b.substr(1)) {
    if (x > (static_cast<std::uint64_t>(kInt64Max) >> 8)) return std::nullopt;
    x = x << 8 | static_cast<unsigned char>(c);
  }
  return static_cast<std::int64_t>(x);
}

bool IsZeroBlock(std::string_view block) {
  return std::all_of(block.begin(), block.end(), [](char c) { return c == '\0'; });
}

// The checksum counts the checksum field as spaces; old writers summed signed bytes, so either
// sum is accepted.
bool ChecksumMatches(std::string_view block) {
  auto stored = ParseOctal(FieldOf(block, kChksum));
  if (!stored) return false;
  std::int64_t unsigned_sum = 0, signed_sum = 0;
  for (std::size_t i = 0; i < block.size(); ++i) {
    bool in_field = i >= kChksum.off && i < kChksum.off + kChksum.len;
    char c = in_field ? ' ' : block[i];
    unsigned_sum += static_cast<unsigned char>(c);
    signed_sum += static_cast<signed char>(c);
  }
  return *stored == unsigned_sum || *stored == signed_sum;
}

// The types whose size field does not announce content.
bool IsHeaderOnly(char type) { return type >= '1' && type <= '6'; }

std::int64_t RoundUpToBlock(std::int64_t n) {
  return (n + kTarBlockSize - 1) / kTarBlockSize * kTarBlockSize;
}

// Records of a pax extended header ("%d %s=%s\n", the length counting the whole record).
struct PaxOverrides {
  std::optional<std::string> path;
  std::optional<std::int64_t> size;
};

Result<void> ParsePax(std::string_view s, PaxOverrides& out) {
  while (!s.empty()) {
    auto sp = s.find(' ');
    if (sp == std::string_view::npos || sp == 0 || sp > 18)
      return Fail(BadHeader("malformed pax record"));
    std::int64_t n = 0;
    for (char c : s.substr(0, sp)) {
      if (c < '0' || c > '9') return Fail(BadHeader("malformed pax record"));
      n = n * 10 + (c - '0');
    }
    if (n <= static_cast<std::int64_t>(sp) + 1 || n > static_cast<std::int64_t>(s.size()))
      return Fail(BadHeader("malformed pax record"));
    auto rec = s.substr(sp + 1, static_cast<std::size_t>(n) - sp - 1);
    s.remove_prefix(static_cast<std::size_t>(n));
    auto eq = rec.find('=');
    if (rec.back() != '\n' || eq == std::string_view::npos)
      return Fail(BadHeader("malformed pax record"));
    auto key = rec.substr(0, eq);
    auto value = rec.substr(eq + 1, rec.size() - eq - 2);
    if (key == "path") {
      if (value.find('\0') != std::string_view::npos) return Fail(BadHeader("NUL in pax path"));
      // An empty value withdraws the record.
      out.path = value.empty() ? std::nullopt : std::optional<std::string>(value);
    } else if (key == "size") {
      if (value.empty()) {
        out.size.reset();
        continue;
      }
      std::int64_t size = 0;
      for (char c : value) {
        if (c < '0' || c > '9' || size > (kInt64Max - 9) / 10)
          return Fail(BadHeader("bad pax size"));
        size = size * 10 + (c - '0');
      }
      out.size = size;
    }
  }
  return {};
}

// The content of a meta header (pax, GNU long name), with the reader moved past its padding.
Result<std::string_view> ReadMetaContent(trackingreader& r, std::int64_t size) {
  auto content = r.Read(size);
  if (!content) return content;
  if (auto ok = r.AdvanceTo(RoundUpToBlock(r.pos())); !ok) return Fail(ok.error());
  return content;
}

}  // namespace

Result<std::string_view> trackingreader::Read(std::int64_t n) {
  if (n < 0 || n > remaining()) return Fail(UnexpectedEof());
  auto out = data_.substr(static_cast<std::size_t>(pos_), static_cast<std::size_t>(n));
  pos_ += n;
  return out;
}

Result<void> trackingreader::AdvanceTo(std::int64_t offset) {
  if (offset < 0 || offset > static_cast<std::int64_t>(data_.size())) return Fail(UnexpectedEof());
  pos_ = offset;
  return {};
}

Result<std::optional<TarHeader>> ReadTarHeader(trackingreader& r) {
  PaxOverrides pax;
  std::optional<std::string> long_name;
  bool pending_meta = false;  // a meta header waits for the member it describes
  for (;;) {
    if (r.remaining() == 0) {
      if (pending_meta) return Fail(UnexpectedEof());
      return std::optional<TarHeader>{};
    }
    auto block = r.Read(kTarBlockSize);
    if (!block) return Fail(block.error());
    if (IsZeroBlock(*block)) {
      if (pending_meta) return Fail(BadHeader("zero block after extended header"));
      if (r.remaining() == 0) return std::optional<TarHeader>{};
      auto second = r.Read(kTarBlockSize);
      if (!second) return Fail(second.error());
      if (!IsZeroBlock(*second)) return Fail(BadHeader("data after a zero block"));
      return std::optional<TarHeader>{};
    }
    if (!ChecksumMatches(*block)) return Fail(BadHeader("checksum mismatch"));
    auto size = ParseNumeric(FieldOf(*block, kSize));
    if (!size) return Fail(BadHeader("bad size field"));
    char type = (*block)[kTypeflag];

    switch (type) {
      case 'x': {
        auto content = ReadMetaContent(r, *size);
        if (!content) return Fail(content.error());
        if (auto ok = ParsePax(*content, pax); !ok) return Fail(ok.error());
        pending_meta = true;
        continue;
      }
      case 'g': {
        auto content = ReadMetaContent(r, *size);
        if (!content) return Fail(content.error());
        continue;
      }
      case 'L': {
        auto content = ReadMetaContent(r, *size);
        if (!content) return Fail(content.error());
        long_name = std::string(CString(*content));
        pending_meta = true;
        continue;
      }
      case 'K': {  // the long target of a link, which we have no use for
        auto content = ReadMetaContent(r, *size);
        if (!content) return Fail(content.error());
        pending_meta = true;
        continue;
      }
      default:
        break;
    }

    TarHeader h;
    h.typeflag = type;
    if (long_name) {
      h.name = std::move(*long_name);
    } else if (pax.path) {
      h.name = std::move(*pax.path);
    } else {
      h.name = std::string(CString(FieldOf(*block, kName)));
      // Only POSIX ustar has the prefix field; GNU keeps other data there.
      bool ustar = FieldOf(*block, kMagic) == std::string_view("ustar\0", 6);
      auto prefix = CString(FieldOf(*block, kPrefix));
      if (ustar && !prefix.empty()) h.name = std::string(prefix) + "/" + h.name;
    }
    h.size = IsHeaderOnly(type) ? 0 : pax.size.value_or(*size);
    return std::optional<TarHeader>(std::move(h));
  }
}

}  // namespace mv
