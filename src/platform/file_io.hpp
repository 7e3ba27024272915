// Whole-file reads and durable writes, for replacing a program's own files safely.
#pragma once

#include "base/error.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace mv::platform {

// The whole content of the file at `path`.
Result<std::string> ReadWholeFile(const std::filesystem::path& path);

// Creates the file `path`, which must not exist yet, holding `data` with permissions `perms`,
// and returns once its content is on the disk. Until then the file is readable by its owner
// only. On failure nothing is left at `path`.
Result<void> WriteNewFileSynced(const std::filesystem::path& path, std::string_view data,
                                std::filesystem::perms perms);

// Puts the directory's entries (names just created, renamed or removed) on the disk.
Result<void> SyncDirectory(const std::filesystem::path& dir);

}  // namespace mv::platform
