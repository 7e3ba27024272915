// Hiding a file from the user's listings, for a file the program cannot remove yet (an
// executable that is still running, on systems that keep such files from being deleted).
#pragma once

#include "base/error.hpp"

#include <filesystem>

namespace mv::platform {

// Marks the file at `path` hidden. Where a leading dot in the name is what hides a file (the
// callers' names have one), there is nothing to do.
Result<void> HideFile(const std::filesystem::path& path);

}  // namespace mv::platform
