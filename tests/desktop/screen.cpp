/*
 * Takes a picture of an X display and saves it as a PNG, with no image library. Capture runs the
 * xwd program, reads its dump from a pipe, checks the header and turns the pixels into 8-bit RGB
 * rows in a Screen. WritePng goes the other way: it lays the rows out as PNG scanlines, wraps them
 * in an uncompressed zlib stream and writes the chunks. Both formats store their header numbers in
 * big-endian order, which is what Be32 and PutBe32 are for.
 */
#include "screen.hpp"

#include <array>
#include <cstdio>
#include <fstream>

namespace mvtest::desktop {
namespace {

// Needs four bytes from `at` on; the caller checks the length. The cast to uint8_t comes first
// because char may be signed, and a byte such as 0xFF would otherwise spread ones over the higher
// bits.
std::uint32_t Be32(const std::string& s, std::size_t at) {
  return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}

// Counts the zero bits below the mask: 0x00FF0000 gives 16. A zero mask gives 0 instead of looping
// for ever.
int Shift(std::uint32_t mask) {
  int s = 0;
  while (mask && !(mask & 1)) mask >>= 1, ++s;
  return s;
}

std::uint32_t Crc32(const std::string& data) {
  // Built on the first call and reused after that.
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void PutBe32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(char((v >> s) & 0xFF));
}

void Chunk(std::string& png, const char* type, const std::string& data) {
  PutBe32(png, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  png += body;
  // The checksum covers the type and the data but not the length, as PNG requires.
  PutBe32(png, Crc32(body));
}

}  // namespace

std::optional<Screen> Capture(const std::string& display) {
  const std::string cmd = "xwd -root -silent -display " + display;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string xwd;
  char buf[65536];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) xwd.append(buf, n);
  // The status is not looked at (a test's own child reaping may take it); the data tells.
  pclose(p);
  // 25 fields of 4 bytes make 100, so the fixed offsets read below, up to 76, are in range once
  // this has passed.
  if (xwd.size() < 100 || Be32(xwd, 4) != 7) return std::nullopt;
  // The header: 25 big-endian 32-bit fields, then the window name, then the colour map.
  const std::uint32_t headerSize = Be32(xwd, 0), format = Be32(xwd, 8), width = Be32(xwd, 16),
                      height = Be32(xwd, 20), byteOrder = Be32(xwd, 28), bpp = Be32(xwd, 44),
                      bytesPerLine = Be32(xwd, 48), red = Be32(xwd, 56), green = Be32(xwd, 60),
                      blue = Be32(xwd, 64), ncolors = Be32(xwd, 76);
  // A colour map entry takes 12 bytes. Widening before the multiplication keeps a large count from
  // wrapping in 32 bits.
  const std::size_t data = std::size_t(headerSize) + std::size_t(ncolors) * 12;
  if (format != 2 || (bpp != 24 && bpp != 32) || xwd.size() < data + std::size_t(bytesPerLine) * height) return std::nullopt;
  Screen s;
  s.width = static_cast<int>(width);
  s.height = static_cast<int>(height);
  s.pixels.reserve(std::size_t(width) * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::size_t bytes = bpp / 8;
      // Rows are stepped by bytesPerLine, not by width times pixel size, because a row may end in
      // padding.
      const std::size_t at = data + std::size_t(y) * bytesPerLine + std::size_t(x) * bytes;
      std::uint32_t v = 0;
      for (std::size_t k = 0; k < bytes; ++k) {
        const std::uint32_t b = std::uint8_t(xwd[at + k]);
        // The bytes 11 22 33 00 (hex) become 0x00332211 when byteOrder is 0, and 0x11223300
        // otherwise.
        v |= byteOrder == 0 ? b << (8 * k) : b << (8 * (bytes - 1 - k));
      }
      s.pixels.push_back({std::uint8_t((v & red) >> Shift(red)), std::uint8_t((v & green) >> Shift(green)),
                          std::uint8_t((v & blue) >> Shift(blue))});
    }
  }
  return s;
}

bool WritePng(const Screen& screen, const std::string& path) {
  std::string raw;  // each row: filter type 0, then RGB
  for (int y = 0; y < screen.height; ++y) {
    raw.push_back(0);
    for (int x = 0; x < screen.width; ++x) {
      const Rgb& p = screen.at(x, y);
      raw += {char(p.r), char(p.g), char(p.b)};
    }
  }
  // A zlib stream of stored deflate blocks (at most 65535 bytes each) and its Adler-32.
  std::string z = {char(0x78), char(0x01)};
  // The test for at == 0 gives an empty image its one final block. A 320x200 screen has 200 rows
  // of 961 bytes, 192200 in all, which makes blocks of 65535, 65535 and 61130 bytes, with only the
  // last one marked final.
  for (std::size_t at = 0; at < raw.size() || at == 0; at += 65535) {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    const bool last = at + n >= raw.size();
    z.push_back(last ? 1 : 0);
    // The length goes low byte first, followed by its complement: 65535 is written as FF FF 00 00.
    z += {char(n & 0xFF), char(n >> 8), char(~n & 0xFF), char((~n >> 8) & 0xFF)};
    z.append(raw, at, n);
    if (last) break;
  }
  // Runs over the raw rows, not over the block headers added around them.
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  PutBe32(z, (b << 16) | a);

  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  PutBe32(ihdr, static_cast<std::uint32_t>(screen.width));
  PutBe32(ihdr, static_cast<std::uint32_t>(screen.height));
  // Eight bits per channel, colour type 2 (RGB), then the standard compression and filter methods
  // and no interlacing.
  ihdr += {char(8), char(2), char(0), char(0), char(0)};
  Chunk(png, "IHDR", ihdr);
  Chunk(png, "IDAT", z);
  Chunk(png, "IEND", "");
  std::ofstream out(path, std::ios::binary);
  out << png;
  // Flushing brings out write errors before the result is taken; a file that could not be opened
  // gives false here too.
  return static_cast<bool>(out.flush());
}

}  // namespace mvtest::desktop
