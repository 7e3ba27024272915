// Small files written to the system's temporary directory for another component to read
// by name (the tray's icons).
#pragma once

#include "base/error.hpp"

#include <string>
#include <string_view>

namespace mv::platform {

// Creates a file of a new name starting with `prefix` in the temporary directory, holding
// `data`, closed; returns its path. Nothing is left behind when it fails.
Result<std::string> WriteTempFile(std::string_view prefix, std::string_view data);

}  // namespace mv::platform
