// Small files readable and writable by their owner only (mode 0600), such as the app-data
// file, which holds credentials.
#pragma once

#include "base/error.hpp"

#include <string>
#include <string_view>

namespace mv::platform {

// Opens `path` for reading and writing, creating it with mode 0600 when it does not exist,
// and returns its whole content. No handle stays open.
Result<std::string> OpenPrivateFile(const std::string& path);

// Replaces the content of `path` with `content` all at once: the bytes go to a new file
// (mode 0600) in the same directory, reach the disk, and then take the old file's name. A
// failure at any step, or the process dying in the middle, leaves the old file as it was.
Result<void> ReplacePrivateFile(const std::string& path, std::string_view content);

}  // namespace mv::platform
