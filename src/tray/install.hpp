// Putting the native tray library on disk, where it can be loaded, at every start.
#pragma once

#include "base/error.hpp"

#include <string>
#include <string_view>

namespace mv::tray {

// The library's entry in the resource archive: a DLL for 32-bit Windows, a shared object
// elsewhere.
#ifdef _WIN32
inline constexpr std::string_view kNativeLibraryEntry = "systray/systray386.dll";
#else
inline constexpr std::string_view kNativeLibraryEntry = "systray/libmoravel-tray.so";
#endif

// Writes `library` (the entry's bytes, or the error reading it) to `dataDir`/systray (made with
// mode 0755) as a file of mode 0644, rewritten only when it differs; returns its path.
// Errors: "Unable to read <name>: ...", "Unable to create directory <dir> to hold <name>:
// ...", "Unable to save <name> to <path>: ...".
Result<std::string> InstallNativeLibrary(const Result<std::string_view>& library, const std::string& dataDir);

}  // namespace mv::tray
