// Files the program carries and writes out at run time (the native tray library, helper
// programs): written only when what is on disk differs, so an unchanged file keeps its
// time stamps and a running copy elsewhere is not disturbed.
#pragma once

#include "base/error.hpp"

#include <string>
#include <string_view>
#include <sys/types.h>

namespace mv::platform {

// Makes the file at `path` hold exactly `data` with permissions `mode`: a new file is created
// with them; an existing one with the same bytes is left as it is (its mode corrected when it
// differs); a different one is replaced by a new file renamed over it. Errors: "Unexpected
// error opening %s: %s", "Unable to truncate %s: %s" (no new file could be made beside it),
// "Unable to write to file at %s: %s", "Unable to remove file %s: %s" (the rename failed).
Result<void> Save(const std::string& path, std::string_view data, mode_t mode);

// Like `mkdir -p` with `mode` for every folder it makes; fails when `dir` is then no
// directory.
Result<void> MakeDirs(const std::string& dir, mode_t mode);
// The directory for this user's program data: $XDG_DATA_HOME, else ~/.local/share, joined
// with "moravel"; on Windows the one APPDATA names. Not created here.
Result<std::string> UserDataDir();

}  // namespace mv::platform
