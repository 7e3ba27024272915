// What the backend's reactions show in the tray: its icon and menu follow the backend's
// state. The tray implements it; headless mode has none (a null pointer).
#pragma once

#include <memory>

namespace mv {

namespace tray {
class TrayGUI;
}

struct TrayStatus {
  virtual ~TrayStatus() = default;
  virtual void Connecting() = 0;
  virtual void Connected() = 0;
  virtual void Stopped() = 0;
  virtual void Failed() = 0;  // no tunnel; the backend tries again by itself
};

// The tray controller's steps as a TrayStatus.
std::unique_ptr<TrayStatus> MakeTrayStatus(tray::TrayGUI& tray);

}  // namespace mv
