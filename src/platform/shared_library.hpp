// Shared libraries loaded at run time (the native tray library), and the functions in them.
#pragma once

#include "base/error.hpp"

#include <string>

namespace mv::platform {

// Loads the library at `path` for the rest of the process's life (it is never unloaded);
// the error holds the system's reason.
Result<void*> LoadSharedLibrary(const std::string& path);
// The address of the function `name` in a library `LoadSharedLibrary` returned.
Result<void*> LibrarySymbol(void* library, const char* name);

}  // namespace mv::platform
