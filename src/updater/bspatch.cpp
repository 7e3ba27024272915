#include "updater/bspatch.hpp"

#include <bzlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>

namespace mv::update {
namespace {

// Layout: "BSDIFF40", the control block's length, the diff block's length, the new size;
// then the control, diff and extra blocks, each one bzip2 stream, the extra block running to
// the end of the patch.
constexpr std::string_view kMagic = "BSDIFF40";
constexpr std::size_t kHeaderSize = 32;
constexpr std::size_t kTripleSize = 24;

std::unexpected<Error> Corrupt(std::string_view why) {
  return Fail(ErrorKind::other, "corrupt patch: " + std::string(why));
}

// bsdiff's integers: 8 bytes, the magnitude little-endian in 63 bits, the sign in the top bit.
std::int64_t ReadInt(const char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(p[i]);
  const auto magnitude = static_cast<std::int64_t>(v & ~(std::uint64_t{1} << 63));
  return v >> 63 ? -magnitude : magnitude;
}

// One block: a bzip2 stream decompressed as the patch asks for bytes, so that a small block
// that expands hugely costs no more than the output it actually fills.
class Bz2Block {
 public:
  Bz2Block(std::string_view data, std::string_view name) : rest_(data), name_(name) {}
  ~Bz2Block() {
    if (open_) BZ2_bzDecompressEnd(&s_);
  }
  Bz2Block(const Bz2Block&) = delete;
  Bz2Block& operator=(const Bz2Block&) = delete;

  Result<void> Open() {
    if (BZ2_bzDecompressInit(&s_, 0, 0) != BZ_OK) {
      return Fail(ErrorKind::other, "bzip2: cannot start the decompressor");
    }
    open_ = true;
    return {};
  }

  // Exactly `n` bytes.
  Result<void> Read(char* out, std::size_t n) {
    while (n > 0) {
      auto got = Decompress(out, n);
      if (!got) return Fail(got.error());
      if (*got == 0) return Corrupt(name_ + " block ends early");
      out += *got;
      n -= *got;
    }
    return {};
  }

  // The block must end where the patch stopped reading it: no more data in its stream, and
  // nothing after the stream.
  Result<void> Finish() {
    char extra;
    auto got = Decompress(&extra, 1);
    if (!got) return Fail(got.error());
    if (*got != 0) return Corrupt(name_ + " block holds data the patch does not use");
    if (s_.avail_in != 0 || !rest_.empty()) return Corrupt("bytes after the " + name_ + " block");
    return {};
  }

 private:
  // Up to `n` bytes; 0 at the end of the stream.
  Result<std::size_t> Decompress(char* out, std::size_t n) {
    while (!ended_) {
      // libbz2 counts in unsigned int; larger spans go through in pieces.
      if (s_.avail_in == 0 && !rest_.empty()) {
        const auto chunk = std::min<std::size_t>(rest_.size(), UINT_MAX);
        s_.next_in = const_cast<char*>(rest_.data());  // libbz2 only reads it
        s_.avail_in = static_cast<unsigned>(chunk);
        rest_.remove_prefix(chunk);
      }
      const auto want = static_cast<unsigned>(std::min<std::size_t>(n, UINT_MAX));
      s_.next_out = out;
      s_.avail_out = want;
      const int rc = BZ2_bzDecompress(&s_);
      const std::size_t produced = want - s_.avail_out;
      if (rc == BZ_STREAM_END) {
        ended_ = true;
      } else if (rc != BZ_OK) {
        return Corrupt("damaged bzip2 data in the " + name_ + " block");
      } else if (produced == 0 && s_.avail_in == 0 && rest_.empty()) {
        return Corrupt(name_ + " block is truncated");
      }
      if (produced > 0) return produced;
    }
    return 0;
  }

  bz_stream s_{};
  std::string_view rest_;  // input not yet handed to s_
  std::string name_;
  bool open_ = false;
  bool ended_ = false;
};

}  // namespace

Result<std::string> Bspatch(std::string_view old, std::string_view patch) {
  if (patch.size() < kHeaderSize || !patch.starts_with(kMagic)) {
    return Corrupt("not a BSDIFF40 patch");
  }
  const std::int64_t ctrlLen = ReadInt(patch.data() + 8);
  const std::int64_t diffLen = ReadInt(patch.data() + 16);
  const std::int64_t newLen = ReadInt(patch.data() + 24);
  if (ctrlLen < 0 || diffLen < 0 || newLen < 0) return Corrupt("negative length in the header");
  const std::size_t body = patch.size() - kHeaderSize;
  const auto ctrlSize = static_cast<std::uint64_t>(ctrlLen);
  const auto diffSize = static_cast<std::uint64_t>(diffLen);
  if (ctrlSize > body || diffSize > body - ctrlSize) {
    return Corrupt("block lengths reach past the end of the patch");
  }
  if (static_cast<std::uint64_t>(newLen) > kBspatchMaxNewSize) {
    return Corrupt("new size " + std::to_string(newLen) + " is too large");
  }
  const auto newSize = static_cast<std::size_t>(newLen);

  Bz2Block ctrl(patch.substr(kHeaderSize, ctrlSize), "control");
  Bz2Block diff(patch.substr(kHeaderSize + ctrlSize, diffSize), "diff");
  Bz2Block extra(patch.substr(kHeaderSize + ctrlSize + diffSize), "extra");
  for (Bz2Block* b : {&ctrl, &diff, &extra}) {
    if (auto r = b->Open(); !r) return Fail(r.error());
  }

  std::string out;
  // The header's size is only a claim; the buffer grows with what the blocks really hold.
  out.reserve(std::min(newSize, old.size() + patch.size()));
  std::size_t oldPos = 0;  // always within [0, old.size()]
  // A triple that neither copies nor adds bytes only moves in the old file. bsdiff writes at
  // most one per output position; more would let a small block spin here for hours.
  std::size_t idle = 0;
  while (out.size() < newSize) {
    char triple[kTripleSize];
    if (auto r = ctrl.Read(triple, kTripleSize); !r) return Fail(r.error());
    const std::int64_t add = ReadInt(triple);
    const std::int64_t copy = ReadInt(triple + 8);
    const std::int64_t seek = ReadInt(triple + 16);
    if (add < 0 || copy < 0) return Corrupt("negative length in the control block");
    const std::size_t room = newSize - out.size();
    const auto addSize = static_cast<std::uint64_t>(add);
    const auto copySize = static_cast<std::uint64_t>(copy);
    if (addSize > room || copySize > room - addSize) {
      return Corrupt("control block reaches past the new size");
    }
    if (addSize > old.size() - oldPos) return Corrupt("diff reads past the end of the old file");
    if (add == 0 && copy == 0 && ++idle > newSize) {
      return Corrupt("control block makes no progress");
    }

    // Diff bytes are added, byte by byte and modulo 256, to the old file's bytes.
    std::size_t at = out.size();
    out.resize(at + addSize);
    if (auto r = diff.Read(out.data() + at, addSize); !r) return Fail(r.error());
    for (std::size_t i = 0; i < addSize; ++i) {
      out[at + i] = static_cast<char>(static_cast<unsigned char>(out[at + i]) +
                                      static_cast<unsigned char>(old[oldPos + i]));
    }
    oldPos += addSize;

    at = out.size();
    out.resize(at + copySize);
    if (auto r = extra.Read(out.data() + at, copySize); !r) return Fail(r.error());

    const std::uint64_t distance = seek < 0 ? -static_cast<std::uint64_t>(seek) : seek;
    if (seek < 0 ? distance > oldPos : distance > old.size() - oldPos) {
      return Corrupt("seek outside the old file");
    }
    oldPos = seek < 0 ? oldPos - distance : oldPos + distance;
  }
  for (Bz2Block* b : {&ctrl, &diff, &extra}) {
    if (auto r = b->Finish(); !r) return Fail(r.error());
  }
  return out;
}

}  // namespace mv::update
