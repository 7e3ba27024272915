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

// Whether SwapInFile could replace `target` (a resolved path), tried rather than inferred
// from permission bits, which say nothing of a read-only mount, an immutable file or root:
// ".<name>.new" is made and removed again as the swap makes and removes it, and the target
// must let itself be renamed. Leaves no ".<name>.new" behind.
Result<void> CheckSwap(const std::filesystem::path& target);

}  // namespace mv::update
