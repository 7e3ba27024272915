// The current user's home directory.
#pragma once

#include "base/error.hpp"

#include <string>

namespace mv::platform {

// The home (profile) directory of the user running the process.
Result<std::string> UserHomeDir();

}  // namespace mv::platform
