// Whether a file lets this process rename it, asked before work that would end in that
// rename (an update that moves the running executable aside).
#pragma once

#include "base/error.hpp"

#include <filesystem>

namespace mv::platform {

// The file's own part of a rename's permission: an error where the file itself refuses to be
// renamed, whatever its directory allows (an immutable or append-only file; on Windows, no
// right to delete it). The directory's part is not asked: only making and removing an entry
// there shows it.
Result<void> CheckRenamable(const std::filesystem::path& path);

}  // namespace mv::platform
