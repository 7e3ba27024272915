// Windows: a session has a desktop to show a notification icon on unless it runs in a
// non-interactive window station (a service).
#include "platform/display.hpp"

#include <windows.h>

namespace mv::platform {

bool HasDisplay() {
  HWINSTA station = GetProcessWindowStation();
  USEROBJECTFLAGS flags{};
  if (station == nullptr ||
      !GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr)) {
    return true;  // an interactive session is the usual case
  }
  return (flags.dwFlags & WSF_VISIBLE) != 0;
}

}  // namespace mv::platform
