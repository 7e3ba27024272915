// The file of the running executable, the one a self-update replaces.
#pragma once

#include "base/error.hpp"

#include <filesystem>

namespace mv::platform {

// The running program's file as the system reports it, with the path cleaned (no ".", ".."
// or doubled separators).
Result<std::filesystem::path> ExecutablePath();

}  // namespace mv::platform
