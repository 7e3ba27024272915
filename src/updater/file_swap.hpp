// The last step of an update: the verified new content takes the executable's place.
#pragma once

#include "updater/apply_update.hpp"

#include <filesystem>
#include <string_view>

namespace mv::update {

// Puts `content` in place of the regular file `target` (a resolved path) as Apply describes:
// through ".<name>.new" and ".<name>.old" beside it, with the target's permissions.
std::expected<void, ApplyError> SwapInFile(const std::filesystem::path& target,
                                           std::string_view content);

}  // namespace mv::update
