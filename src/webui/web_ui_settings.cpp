// The settings page: the local proxies' addresses and the proxy-all switch.
#include "webui/web_ui.hpp"

namespace mv {

namespace {

// The one option the page knows; compared exactly, letter case included.
constexpr std::string_view kProxyAllId = "proxy-all";

TemplateValue SettingsData(const clientSettings& s) {
  return TemplateRecord{{"HttpProxy", s.HttpProxy}, {"SocksProxy", s.SocksProxy}, {"ProxyAll", s.ProxyAll}};
}

}  // namespace

awaitable<void> setOptionProxyAll(WebUIClient& client, int state) {
  if (state != 0 && state != 1) co_return;
  const bool on = state == 1;
  co_await client.StoreProxyAll(on);
  co_await client.SwitchProxyAll(on);
}

awaitable<void> webUI::settings(http::ResponseWriter& w, http::Request& r) {
  if (!client_.isUser()) {
    co_await redirect(w, "account/entry");
    co_return;
  }
  auto render =
      commonHandler("settings", {"web/base.html", "web/sidebar.html", "web/settings.html"}, SettingsData(client_.getSettings()));
  co_await render(w, r);
}

awaitable<void> webUI::settingsOptions(http::ResponseWriter& w, http::Request& r) {
  auto body = co_await r.bodyStream->ReadAll();
  Result<settingsOption> option = body ? DecodeJson<settingsOption>(*body) : Result<settingsOption>(Fail(body.error()));
  if (!option) {
    co_await http::ErrorReply(w, std::string(kBadBodyText), 400);
    co_return;
  }
  // Applied signed in or not: the switch is the machine's, not the account's.
  if (option->Id == kProxyAllId) co_await setOptionProxyAll(client_, option->State);
}

}  // namespace mv
