#include "tray/tray_gui.hpp"

namespace mv::tray {

TrayGUI::TrayGUI(Executor loop, Systray& tray, FrontEvents& frontEvents, Translate translate, std::string connectedIcon,
                 std::string stoppedIcon, std::string errorIcon)
    : ConnectedIcon(std::move(connectedIcon)),
      StoppedIcon(std::move(stoppedIcon)),
      ErrorIcon(std::move(errorIcon)),
      tray_(tray),
      frontEvents_(frontEvents),
      T_(std::move(translate)),
      tasks_(std::move(loop)) {}

void TrayGUI::InitMenu() {
  menu_.connect = tray_.AddMenuItem(T_("I_TRAY_CONNECT"), "");
  menu_.disconnect = tray_.AddMenuItem(T_("I_TRAY_DISCONNECT"), "");
  tray_.AddSeparator();
  menu_.settings = tray_.AddMenuItem(T_("I_TRAY_SETTINGS"), "");
  tray_.AddSeparator();
  menu_.quit = tray_.AddMenuItem(T_("I_TRAY_QUIT"), "");
  setTooltip(T_("I_APP_NAME"));
}

void TrayGUI::Start() {
  Stopped();
  // One task waits for a click on any of the four items: they share one hand-off queue, so a
  // single receive covers them all and a click while the task is publishing finds nobody.
  auto inbox = std::make_shared<ClickChan>(tasks_.executor());
  for (const auto& item : {menu_.connect, menu_.disconnect, menu_.settings, menu_.quit}) item->SetClickedCh(inbox);
  tasks_.Spawn([this, inbox]() { return clickTask(inbox); });
}

awaitable<void> TrayGUI::Stop() { co_await tasks_.CancelAndWait(); }

awaitable<void> TrayGUI::clickTask(std::shared_ptr<ClickChan> inbox) {
  for (;;) {
    auto id = co_await inbox->Recv();
    if (!id) co_return;
    EventType typ;
    if (*id == menu_.connect->id()) typ = frontevent::GUI_CLICK_CONNECT;
    else if (*id == menu_.disconnect->id()) typ = frontevent::GUI_CLICK_DISCONNECT;
    else if (*id == menu_.settings->id()) typ = frontevent::GUI_CLICK_SETTINGS;
    else typ = frontevent::GUI_CLICK_QUIT;
    Event ev(typ);
    co_await frontEvents_.loop().NewEvent(std::move(ev));
    // Nobody waits on the queue any more: later clicks on any item are dropped.
    if (typ == frontevent::GUI_CLICK_QUIT) co_return;
  }
}

void TrayGUI::Connecting() {
  menu_.connect->Disable();
  menu_.disconnect->Enable();
}

void TrayGUI::Connected() {
  tray_.SetIcon(ConnectedIcon);
  menu_.connect->Disable();
  menu_.disconnect->Enable();
}

void TrayGUI::Stopped() {
  menu_.connect->Enable();
  menu_.disconnect->Disable();
  tray_.SetIcon(StoppedIcon);
}

void TrayGUI::Failed() {
  menu_.connect->Enable();
  menu_.disconnect->Enable();
  tray_.SetIcon(ErrorIcon);
}

void TrayGUI::ReloadTitle() {
  menu_.connect->SetTitle(T_("I_TRAY_CONNECT"));
  menu_.disconnect->SetTitle(T_("I_TRAY_DISCONNECT"));
  menu_.settings->SetTitle(T_("I_TRAY_SETTINGS"));
  menu_.quit->SetTitle(T_("I_TRAY_QUIT"));
  setTooltip(T_("I_APP_NAME"));
}

}  // namespace mv::tray

namespace mv::tray {

void TrayGUI::setTooltip(std::string text) {
  std::lock_guard lock(tooltipMu_);
  tooltip_ = std::move(text);
  tray_.SetTooltip(tooltip_);
}

}  // namespace mv::tray
