// Feeds arbitrary patches to the bsdiff patcher. The first byte is the old file's length,
// the old file follows, and the rest is the patch. A patch must be refused or applied without
// reading or writing outside the buffers (the sanitizers watch), and what it gives must be
// the size its header names.
#include "updater/bspatch.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t oldSize = std::min<std::size_t>(data[0], in.size());
  const std::string_view patch = in.substr(oldSize);
  auto result = mv::update::Bspatch(in.substr(0, oldSize), patch);
  if (!result) return 0;
  std::uint64_t newSize = 0;
  for (int i = 31; i >= 24; --i) newSize = newSize << 8 | static_cast<unsigned char>(patch[i]);
  if (result->size() != newSize) std::abort();
  return 0;
}
