// The tray's part of the client: building the tray at start-up, and what the menu's clicks do.
#include "app/i18n.hpp"
#include "app/mv_client.hpp"
#include "base/log.hpp"

namespace mv {

Result<void> mvClient::initTrayGUI() {
  if (systray == nullptr) return {};  // headless
  std::string icons[3];
  const char* names[3] = {"icons/connected/24.ico", "icons/stopped/24.ico", "icons/error/24.ico"};
  for (int i = 0; i < 3; ++i) {
    auto data = res.Get(names[i]);
    if (!data) return Fail(data.error());
    icons[i] = std::string(data->str());
  }
  loop_.RunSync([this]() -> awaitable<void> {
    co_await frontEvents.ListenOn_GUI_CLICK_SETTINGS([this]() { return traySettings(); });
    co_await frontEvents.ListenOn_GUI_CLICK_QUIT([this]() { return trayQuit(); });
    co_await frontEvents.ListenOn_GUI_CLICK_CONNECT([this]() { return trayConnect(); });
    co_await frontEvents.ListenOn_GUI_CLICK_DISCONNECT([this]() { return trayDisconnect(); });
  });
  auto made = std::make_unique<tray::TrayGUI>(
      loop_.executor(), *systray, frontEvents, [](std::string_view key) { return i18n::lookup(key); }, std::move(icons[0]),
      std::move(icons[1]), std::move(icons[2]));
  made->InitMenu();
  // Handed over on the loop thread: the web UI, serving already, looks for it there.
  loop_.RunSync([this, &made]() -> awaitable<void> {
    tray = std::move(made);
    co_return;
  });
  return {};
}

namespace {

// The backend's reactions show their steps through this.
class TrayStatusOf final : public TrayStatus {
 public:
  explicit TrayStatusOf(tray::TrayGUI& t) : tray_(t) {}
  void Connecting() override { tray_.Connecting(); }
  void Connected() override { tray_.Connected(); }
  void Stopped() override { tray_.Stopped(); }

 private:
  tray::TrayGUI& tray_;
};

}  // namespace

std::unique_ptr<TrayStatus> MakeTrayStatus(tray::TrayGUI& tray) { return std::make_unique<TrayStatusOf>(tray); }

awaitable<void> mvClient::traySettings() {
  web->show();
  co_return;
}

awaitable<void> mvClient::trayQuit() { co_await exit(std::nullopt); }

awaitable<void> mvClient::trayConnect() {
  // The backend connects on a task of its own; the state events tell how it went.
  (void)co_await backend->Start(backendArgs);
}

awaitable<void> mvClient::trayDisconnect() {
  Log("[ui] disconnect");
  co_await backend->Stop();
}

}  // namespace mv
