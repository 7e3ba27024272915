// Applies binary patches in the BSDIFF40 format, which the `bsdiff` program writes and in which
// the update service sends patches of the executable.
#pragma once

#include "base/error.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace mv::update {

// The largest new file a patch may describe. A patch names the size of its result in its
// header, before any of its data: the bound keeps a forged header from claiming more memory
// than an executable could ever need.
inline constexpr std::size_t kBspatchMaxNewSize = std::size_t{1} << 30;

// The file that `patch` turns `old` into. A patch that is malformed in any way (bad magic,
// lengths that are negative or reach past the patch, reads outside the old file, a new size
// above kBspatchMaxNewSize, a damaged or truncated bzip2 block, bytes left over in a block)
// gives an error whose message starts with "corrupt patch: ".
Result<std::string> Bspatch(std::string_view old, std::string_view patch);

}  // namespace mv::update
