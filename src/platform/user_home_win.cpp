// Windows: the user's profile directory, from USERPROFILE as the session sets it, else from
// the shell.
#include "platform/user_home.hpp"

#include "base/printf.hpp"
#include "platform/text_win.hpp"

#include <shlobj.h>

#include <cstdlib>

namespace mv::platform {

Result<std::string> UserHomeDir() {
  if (const wchar_t* profile = _wgetenv(L"USERPROFILE"); profile != nullptr && *profile != L'\0') {
    return Narrow(profile);
  }
  wchar_t buf[MAX_PATH] = {};
  const HRESULT hr = SHGetFolderPathW(nullptr, CSIDL_PROFILE, nullptr, SHGFP_TYPE_CURRENT, buf);
  if (FAILED(hr) || buf[0] == L'\0') {
    return Fail(ErrorKind::not_found, Sprintf("user: no profile directory (HRESULT 0x%08x)", static_cast<unsigned>(hr)));
  }
  return Narrow(buf);
}

}  // namespace mv::platform
