#include "platform/temp_file.hpp"

#include "base/printf.hpp"
#include "platform/text_win.hpp"

#include <random>

namespace mv::platform {

Result<std::string> WriteTempFile(std::string_view prefix, std::string_view data) {
  wchar_t dir[MAX_PATH + 1] = {};
  if (GetTempPathW(MAX_PATH + 1, dir) == 0) return Fail(WinPathError("temp", "directory", GetLastError()));
  std::random_device seed;
  for (int tries = 0; tries < 100; ++tries) {
    const std::string name = Narrow(dir) + Sprintf("%s%06d", prefix, seed() % 1000000);
    const std::wstring wname = Widen(name);
    Handle h(CreateFileW(wname.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) {
      if (GetLastError() == ERROR_FILE_EXISTS) continue;
      return Fail(WinPathError("create", name, GetLastError()));
    }
    if (!WriteAll(h.get(), data) || !h.Close()) {
      const DWORD err = GetLastError();
      h.Close();
      DeleteFileW(wname.c_str());
      return Fail(WinPathError("write", name, err));
    }
    return name;
  }
  return Fail(WinPathError("create", Narrow(dir), ERROR_FILE_EXISTS));
}

}  // namespace mv::platform
