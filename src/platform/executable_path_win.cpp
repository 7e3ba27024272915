#include "platform/executable_path.hpp"

#include <windows.h>

#include <string>

namespace mv::platform {

Result<std::filesystem::path> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      return Fail(Error::FromCode(error_code(static_cast<int>(GetLastError()), boost::system::system_category())));
    }
    // A full buffer may hold a cut name: try again with more room.
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf).lexically_normal();
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace mv::platform
