#include "app/web_ui_client_impl.hpp"

#include "app/i18n.hpp"
#include "app/mv_client.hpp"
#include "control/operations.hpp"

namespace mv {

Result<std::string> ClientWebUIClient::Get(std::string_view path) {
  auto content = client_.res.Get(path);
  if (!content) return Fail(content.error());
  // The result owns its bytes, so the caller need not care how long the resource stays loaded.
  return std::string(content->str());
}

ArchiveOpener ClientWebUIClient::SubDir(std::string_view dir) {
  // The view is held by a shared pointer because the opener outlives this call and may be copied;
  // the last copy frees it.
  auto view = std::make_shared<const FileSystem>(client_.res.SubDir(dir));
  return [view](std::string_view name) -> Result<ArchiveFile> {
    auto opened = view->Open(name);
    if (!opened) return Fail(opened.error());
    // The file pointer goes into the ArchiveFile next to the bytes, so the file they come from
    // stays alive as long as the result does.
    std::shared_ptr<const AssetFile> file = std::move(*opened);
    const FakeFile& info = file->Stat();
    return ArchiveFile{file->content().str(), file, info.IsDir(), info.ModTime()};
  };
}

std::string ClientWebUIClient::Translation(std::string_view key) { return i18n::lookup(key); }

std::string ClientWebUIClient::CurrentLocale() { return i18n::currentLocale(); }

Result<void> ClientWebUIClient::SetLocale(std::string_view locale) { return i18n::SetLocale(locale); }

awaitable<void> ClientWebUIClient::StoreLocale(std::string locale) {
  client_.cdb->SetLocale(locale);
  (void)co_await client_.cdb->Saved();  // a failed save is logged by the store
}

bool ClientWebUIClient::isUser() { return client_.isUser(); }

Result<RegUser> ClientWebUIClient::GetUser() { return client_.cdb->GetUser(); }

awaitable<Result<void>> ClientWebUIClient::SaveUser(RegUser user) {
  if (auto stored = client_.cdb->SaveUser(user); !stored) co_return stored;
  co_return co_await client_.cdb->Saved();
}

awaitable<void> ClientWebUIClient::CleanUser() {
  client_.cdb->CleanUser();
  (void)co_await client_.cdb->Saved();
}

awaitable<void> ClientWebUIClient::CleanUserProxyInfo() {
  client_.cdb->CleanUserProxyInfo();
  (void)co_await client_.cdb->Saved();
}

// Not a coroutine itself: it returns the one made by ctrl::UserAuth, with the strings moved into
// that call. The account methods below work the same way.
awaitable<Result<RegUser>> ClientWebUIClient::UserAuth(std::string username, std::string password) {
  const CtrlArgs& args = client_.ctrlArgs;
  return ctrl::UserAuth(args.AccountCtrlUrl, args.AccountCtrlRT, std::move(username), std::move(password));
}

awaitable<Result<RegUser>> ClientWebUIClient::UserReg(std::string username, std::string password,
                                                      std::string referee) {
  const CtrlArgs& args = client_.ctrlArgs;
  return ctrl::UserReg(args.AccountCtrlUrl, args.AccountCtrlRT, std::move(username), std::move(password),
                       std::move(referee));
}

awaitable<Result<RegUser>> ClientWebUIClient::PasswordReset(UserResetPwdInfo info) {
  const CtrlArgs& args = client_.ctrlArgs;
  return ctrl::PasswordReset(args.AccountCtrlUrl, args.AccountCtrlRT, std::move(info));
}

awaitable<Result<std::string>> ClientWebUIClient::StripeKey() {
  const CtrlArgs& args = client_.ctrlArgs;
  return ctrl::StripeKey(args.AccountCtrlUrl, args.AccountCtrlRT);
}

awaitable<Result<std::vector<Plan>>> ClientWebUIClient::PaymentPlan() {
  const CtrlArgs& args = client_.ctrlArgs;
  return ctrl::PaymentPlan(args.AccountCtrlUrl, args.AccountCtrlRT);
}

awaitable<Result<std::vector<PurchaseRecord>>> ClientWebUIClient::PaymentHistory(Cookie cookie) {
  const CtrlArgs& args = client_.ctrlArgs;
  return ctrl::PaymentHistory(args.AccountCtrlUrl, args.AccountCtrlRT, std::move(cookie));
}

awaitable<Result<void>> ClientWebUIClient::StripeCard(PurchaseInfo info) {
  const CtrlArgs& args = client_.ctrlArgs;
  return ctrl::StripeCard(args.AccountCtrlUrl, args.AccountCtrlRT, std::move(info));
}

awaitable<Result<AlipayRedirect>> ClientWebUIClient::StripeAlipay(PurchaseInfo info) {
  const CtrlArgs& args = client_.ctrlArgs;
  return ctrl::StripeAlipay(args.AccountCtrlUrl, args.AccountCtrlRT, std::move(info));
}

void ClientWebUIClient::reconnect() { client_.reconnectInBackground(); }

awaitable<std::int64_t> ClientWebUIClient::getExpiration() { return client_.getExpiration(); }

// None in headless mode, nor before the start-up has built it.
bool ClientWebUIClient::HasTray() { return client_.tray != nullptr; }

// Does nothing when the client has no tray, as in headless mode.
void ClientWebUIClient::ReloadTitle() {
  if (client_.tray) client_.tray->ReloadTitle();
}

clientSettings ClientWebUIClient::getSettings() { return client_.getSettings(); }

awaitable<void> ClientWebUIClient::StoreProxyAll(bool on) {
  client_.cdb->SetProxyAll(on);
  (void)co_await client_.cdb->Saved();
}

awaitable<void> ClientWebUIClient::SwitchProxyAll(bool on) {
  // Before its first start the backend has nothing to switch: that start reads the stored
  // switch.
  if (Backend* backend = client_.startedBackend()) co_await backend->SetProxyAll(on);
}

// The web UI serves before the backend is made; until its first start it is stopped.
backendStatus ClientWebUIClient::getStatus() {
  const Backend* backend = client_.startedBackend();
  return backend ? backend->status() : backendStatus{};
}

}  // namespace mv
