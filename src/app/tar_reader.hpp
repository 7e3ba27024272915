// A tar header reader over archive bytes held in memory: ustar names with their prefix, octal
// and base-256 numbers, pax "path" and "size" records and GNU long names, as far as the
// resource archive needs them. It never reads past the end of the bytes it is given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace mv {

inline constexpr std::int64_t kTarBlockSize = 512;

// The header of one archive member, after any extended headers that describe it.
struct TarHeader {
  std::string name;
  char typeflag = '0';
  // The bytes of content that follow the header (0 for types that carry none).
  std::int64_t size = 0;
};

// A reader over the archive bytes that always knows at which offset of the archive it stands.
class trackingreader {
 public:
  explicit trackingreader(std::string_view data) : data_(data) {}

  std::int64_t pos() const { return pos_; }
  std::int64_t remaining() const { return static_cast<std::int64_t>(data_.size()) - pos_; }

  // The next `n` bytes, consumed; fails with "unexpected EOF" (consuming nothing) when fewer
  // remain.
  Result<std::string_view> Read(std::int64_t n);

  // Moves to an absolute offset; an offset beyond the end fails with "unexpected EOF".
  Result<void> AdvanceTo(std::int64_t offset);

 private:
  std::string_view data_;
  std::int64_t pos_ = 0;
};

// Reads the header of the next member at the reader's offset, together with the pax and GNU
// headers that come before it, and leaves the reader at the member's content. Returns nullopt at
// the end of the archive: two zero blocks, one zero block and then the end of the bytes, or the
// end of the bytes exactly where a header would start. A pax global header is consumed and not
// reported: it describes the archive, it is no member of it.
Result<std::optional<TarHeader>> ReadTarHeader(trackingreader& r);

}  // namespace mv
