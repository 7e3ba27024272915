// The screen of an X display as RGB pixels (taken with xwd), written out as PNG for people
// to look at.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mvtest::desktop {

struct Rgb {
  std::uint8_t r, g, b;
};

struct Screen {
  int width = 0, height = 0;
  std::vector<Rgb> pixels;  // rows top to bottom

  const Rgb& at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)]; }
};

// The whole screen of `display` (":5"), or nothing when xwd fails or writes a form other
// than true colour in 24 or 32 bits per pixel.
std::optional<Screen> Capture(const std::string& display);

// Writes `screen` as an 8-bit RGB PNG (stored, uncompressed); false on a write error.
bool WritePng(const Screen& screen, const std::string& path);

}  // namespace mvtest::desktop
