#include "platform/open_browser.hpp"

#include "platform/run_program.hpp"

namespace mv::platform {

// xdg-open hands the URL to whatever browser the desktop has chosen as default.
Result<void> OpenBrowser(const std::string& url) { return StartProgram({"xdg-open", url}); }

}  // namespace mv::platform
