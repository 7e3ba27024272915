// Makes a file hold exactly some bytes, rewriting it only when its content differs, so that an
// installed program that is already up to date keeps its file (and modification time).
#pragma once

#include "base/error.hpp"

#include <sys/types.h>

#include <string>
#include <string_view>

namespace mv {

// Blocks the calling thread on file I/O.
Result<void> Save(const std::string& path, std::string_view data, mode_t mode);

}  // namespace mv
