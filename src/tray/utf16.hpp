// Text for the native tray library, which takes NUL-terminated UTF-16.
#pragma once

#include "base/error.hpp"

#include <string>
#include <string_view>

namespace mv::tray {

// `text` (UTF-8) as UTF-16; bytes that are not UTF-8 become U+FFFD. Fails with "invalid
// argument" when the text holds a NUL, which would cut it short on the native side.
Result<std::u16string> ToUTF16(std::string_view text);

}  // namespace mv::tray
