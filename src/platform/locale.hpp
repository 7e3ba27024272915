// The user's locale as the operating system reports it.
#pragma once

#include "base/error.hpp"

#include <string>
#include <string_view>

namespace mv::platform {

// The user's locale as a tag of a language code, "-" and a country code ("en-US"), or the
// language alone ("en"); "C" when the user runs the C (POSIX) locale. A setting that gives no
// tag of that form is an error.
Result<std::string> DetectIETF();

#ifndef _WIN32
// The tag for the values of LC_ALL, LC_MESSAGES and LANG (empty when unset): the first
// non-empty one decides, as the C library does for messages; none at all means "C".
Result<std::string> DetectIETFFrom(std::string_view lcAll, std::string_view lcMessages,
                                   std::string_view lang);
#endif

}  // namespace mv::platform
