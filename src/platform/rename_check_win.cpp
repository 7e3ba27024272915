// Windows: a rename needs the right to delete the file, which opening it for deletion asks
// the system for in the same way.
#include "platform/rename_check.hpp"

#include "platform/text_win.hpp"

namespace mv::platform {

Result<void> CheckRenamable(const std::filesystem::path& path) {
  // Sharing everything, so the running program's own handle on its file does not refuse it.
  Handle h(CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return Fail(WinPathError("rename", path.string(), GetLastError()));
  return {};
}

}  // namespace mv::platform
