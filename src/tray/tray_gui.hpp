// The tray controller: the menu in the current language, the icon and the enabled items
// following the backend's state, and menu clicks turned into front events.
#pragma once

#include "base/task_group.hpp"
#include "model/frontevent.hpp"
#include "tray/systray.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace mv::tray {

// The text of a locale key in the current language.
using Translate = std::function<std::string(std::string_view key)>;

class TrayGUI {
 public:
  // The click task runs on `loop`; `frontEvents` must outlive it (Stop ends it).
  TrayGUI(Executor loop, Systray& tray, FrontEvents& frontEvents, Translate translate, std::string connectedIcon,
          std::string stoppedIcon, std::string errorIcon);

  // Builds the menu and sets the hover text; once, before Start.
  void InitMenu();
  // Shows the stopped state and starts the click task. Loop thread, once.
  void Start();
  // Ends the click task. Loop thread.
  awaitable<void> Stop();

  // The backend's states. Any thread.
  void Connecting();
  void Connected();
  void Stopped();
  // Failed to connect and trying again by itself: the error icon; Connect tries at once,
  // Disconnect stops the tries.
  void Failed();
  // The four titles and the hover text again, in the current language. Any thread.
  void ReloadTitle();

  const std::string ConnectedIcon;
  const std::string StoppedIcon;
  const std::string ErrorIcon;

 private:
  struct trayMenu {
    std::shared_ptr<MenuItem> connect, disconnect, settings, quit;
  };
  void setTooltip(std::string text);
  awaitable<void> clickTask(std::shared_ptr<ClickChan> inbox);

  Systray& tray_;
  FrontEvents& frontEvents_;
  Translate T_;
  std::mutex tooltipMu_;
  std::string tooltip_;
  trayMenu menu_;
  TaskGroup tasks_;
};

}  // namespace mv::tray
