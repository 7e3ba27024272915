#include "platform/shared_library.hpp"

#include "platform/text_win.hpp"

namespace mv::platform {

Result<void*> LoadSharedLibrary(const std::string& path) {
  HMODULE m = LoadLibraryW(Widen(path).c_str());
  if (m == nullptr) return Fail(WinPathError("load", path, GetLastError()));
  return reinterpret_cast<void*>(m);
}

Result<void*> LibrarySymbol(void* library, const char* name) {
  FARPROC p = GetProcAddress(static_cast<HMODULE>(library), name);
  if (p == nullptr) return Fail(WinPathError("find", name, GetLastError()));
  return reinterpret_cast<void*>(p);
}

}  // namespace mv::platform
