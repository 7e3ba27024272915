// Opening a URL in the user's default browser.
#pragma once

#include "base/error.hpp"

#include <string>

namespace mv::platform {

// Starts the desktop's URL opener on `url` and returns without waiting for the browser.
Result<void> OpenBrowser(const std::string& url);

}  // namespace mv::platform
