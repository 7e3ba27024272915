// Windows: the shell hands the URL to the handler registered for its protocol, the default
// browser for http and https.
#include "platform/open_browser.hpp"

#include "base/printf.hpp"
#include "platform/text_win.hpp"

#include <shellapi.h>

namespace mv::platform {

Result<void> OpenBrowser(const std::string& url) {
  // The shell opens anything it is given (a program, a document): only web addresses go to it.
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return Fail(ErrorKind::other, Sprintf("not a web address: %q", url));
  }
  const auto rc = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", Widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // Values up to 32 are errors.
  if (rc <= 32) return Fail(ErrorKind::other, Sprintf("ShellExecute %s: error %d", url, static_cast<int>(rc)));
  return {};
}

}  // namespace mv::platform
