// What the backend's reactions show in the tray: its icon and menu follow the backend's
// state. The tray implements it; headless mode has none (a null pointer).
#pragma once

namespace mv {

struct TrayStatus {
  virtual ~TrayStatus() = default;
  virtual void Connecting() = 0;
  virtual void Connected() = 0;
  virtual void Stopped() = 0;
};

}  // namespace mv
