// Windows: the hidden attribute, beside the file's other attributes.
#include "platform/hide_file.hpp"

#include <windows.h>

#include <system_error>

namespace mv::platform {

Result<void> HideFile(const std::filesystem::path& path) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES &&
      SetFileAttributesW(path.c_str(), attrs | FILE_ATTRIBUTE_HIDDEN)) {
    return {};
  }
  const auto err = static_cast<int>(GetLastError());
  Error e = Error::FromCode(error_code(err, boost::system::system_category()));
  e.message = "hide " + path.string() + ": " + std::system_category().message(err);
  return Fail(std::move(e));
}

}  // namespace mv::platform
