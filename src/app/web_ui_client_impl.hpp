// The client's side of the web UI: the archive, the translations, the database and the
// client's queries, as the web UI asks for them. What the user changes (the user, the
// locale, the proxy-all switch) is on disk before the web UI answers: a crash right after
// the answer loses nothing the user was told had been done. The backend and the tray are
// reached only once the client has them (see mvClient::startedBackend).
#pragma once

#include "webui/web_ui_client.hpp"

namespace mv {

// A declaration is enough here because the class holds only a reference; the methods that use the
// client are defined where its full type is included.
class mvClient;

class ClientWebUIClient final : public WebUIClient {
 public:
  // The client is neither copied nor owned, so it must outlive this object.
  explicit ClientWebUIClient(mvClient& client) : client_(client) {}

  Result<std::string> Get(std::string_view path) override;
  ArchiveOpener SubDir(std::string_view dir) override;
  std::string Translation(std::string_view key) override;
  std::string CurrentLocale() override;
  Result<void> SetLocale(std::string_view locale) override;
  awaitable<void> StoreLocale(std::string locale) override;
  bool isUser() override;
  Result<RegUser> GetUser() override;
  awaitable<Result<void>> SaveUser(RegUser user) override;
  awaitable<void> CleanUser() override;
  awaitable<void> CleanUserProxyInfo() override;
  awaitable<Result<RegUser>> UserAuth(std::string username, std::string password) override;
  awaitable<Result<RegUser>> UserReg(std::string username, std::string password, std::string referee) override;
  awaitable<Result<RegUser>> PasswordReset(UserResetPwdInfo info) override;
  awaitable<Result<std::string>> StripeKey() override;
  awaitable<Result<std::vector<Plan>>> PaymentPlan() override;
  awaitable<Result<std::vector<PurchaseRecord>>> PaymentHistory(Cookie cookie) override;
  awaitable<Result<void>> StripeCard(PurchaseInfo info) override;
  awaitable<Result<AlipayRedirect>> StripeAlipay(PurchaseInfo info) override;
  void reconnect() override;
  awaitable<std::int64_t> getExpiration() override;
  bool HasTray() override;
  void ReloadTitle() override;
  clientSettings getSettings() override;
  awaitable<void> StoreProxyAll(bool on) override;
  awaitable<void> SwitchProxyAll(bool on) override;
  backendStatus getStatus() override;

 private:
  // Set once at construction and never rebound; the methods read the client's members through it
  // at each call.
  mvClient& client_;
};

}  // namespace mv
