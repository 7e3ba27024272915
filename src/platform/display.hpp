// Whether the session has a graphical display a tray icon could be shown on.
#pragma once

namespace mv::platform {

// True when DISPLAY or WAYLAND_DISPLAY names one.
bool HasDisplay();

}  // namespace mv::platform
