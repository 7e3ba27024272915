#pragma once

#include <cstddef>
#include <span>

namespace mv {

// The resource archive (ustar) linked into the executable at build time.
std::span<const std::byte> EmbeddedArchive();

}  // namespace mv
