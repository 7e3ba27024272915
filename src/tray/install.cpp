#include "tray/install.hpp"

#include "base/printf.hpp"
#include "platform/persist_file.hpp"

#include <filesystem>
#include <system_error>

namespace mv::tray {

Result<std::string> InstallNativeLibrary(const Result<std::string_view>& library, const std::string& dataDir) {
  const std::string name(kNativeLibraryEntry.substr(kNativeLibraryEntry.rfind('/') + 1));
  if (!library) return Fail(ErrorKind::other, Sprintf("Unable to read " + name + ": %v", library.error()));
  const std::filesystem::path dir = std::filesystem::path(dataDir) / "systray";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!ec) {
    std::filesystem::permissions(dir, std::filesystem::perms(0755), ec);
  }
  if (ec) {
    return Fail(ErrorKind::other,
                Sprintf("Unable to create directory %v to hold " + name + ": %v", dir.string(), ec.message()));
  }
  const std::string path = (dir / name).string();
  if (auto saved = platform::Save(path, *library, 0644); !saved) {
    return Fail(ErrorKind::other, Sprintf("Unable to save " + name + " to %v: %v", path, saved.error()));
  }
  return path;
}

}  // namespace mv::tray
