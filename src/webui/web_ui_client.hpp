// What the web UI needs of the client that owns it: the resource archive, the translations,
// the stored user and locale, the credit query, the account operations of the control server,
// the backend restart, the proxy settings and the tray. The client implements it; tests
// script it.
#pragma once

#include "backend/status_board.hpp"
#include "base/error.hpp"
#include "base/loop.hpp"
#include "base/printf.hpp"
#include "model/payment_records.hpp"
#include "model/records.hpp"
#include "model/user_records.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mv {

// One opened path of an archive directory, for the static file server.
struct ArchiveFile {
  std::string_view content;           // valid while `hold` lives; empty for a directory
  std::shared_ptr<const void> hold;  // keeps the content alive
  bool dir = false;
  std::chrono::system_clock::time_point modTime;
};

// Opens a path of one archive directory ("css/x.css", or "js/" for a directory); a missing
// file fails with kind not_found.
using ArchiveOpener = std::function<Result<ArchiveFile>(std::string_view name)>;

// What the settings page shows.
struct clientSettings {
  std::string HttpProxy;
  std::string SocksProxy;
  bool ProxyAll = false;  // as stored, whether or not the backend runs
};

class WebUIClient {
 public:
  virtual ~WebUIClient() = default;

  // The whole content of an archive entry ("web/base.html").
  virtual Result<std::string> Get(std::string_view path) = 0;
  // The opener of the archive directory `dir` ("web/static").
  virtual ArchiveOpener SubDir(std::string_view dir) = 0;

  // The active translation of `key`, unformatted; empty for an unknown key.
  virtual std::string Translation(std::string_view key) = 0;
  // The current locale in the form with "_" ("en_US").
  virtual std::string CurrentLocale() = 0;
  // Makes `locale` the active one; a malformed locale is refused and changes nothing.
  virtual Result<void> SetLocale(std::string_view locale) = 0;
  // Stores `locale` in the client database for later starts; returns once it is on disk.
  // Loop thread.
  virtual awaitable<void> StoreLocale(std::string locale) = 0;

  // Whether the database holds a signed-in user.
  virtual bool isUser() = 0;
  // The stored user: "found no value" when none is stored, the decoder's error when the
  // stored record cannot be read.
  virtual Result<RegUser> GetUser() = 0;
  // Stores the user; returns once it is on disk, or with the error of the failed save.
  // Loop thread.
  virtual awaitable<Result<void>> SaveUser(RegUser user) = 0;
  // Erase the user and the proxy list fetched with the user's credential, each returning
  // once the erasure is on disk; erasing what is absent is no error. Loop thread.
  virtual awaitable<void> CleanUser() = 0;
  virtual awaitable<void> CleanUserProxyInfo() = 0;

  // The account operations of the control server, sent to the account URL through the
  // account round trippers. Loop thread.
  virtual awaitable<Result<RegUser>> UserAuth(std::string username, std::string password) = 0;
  virtual awaitable<Result<RegUser>> UserReg(std::string username, std::string password,
                                             std::string referee) = 0;
  virtual awaitable<Result<RegUser>> PasswordReset(UserResetPwdInfo info) = 0;
  // The payment operations of the control server, sent like the account operations; the
  // history is asked with the user's control credential `cookie`. Loop thread.
  virtual awaitable<Result<std::string>> StripeKey() = 0;
  virtual awaitable<Result<std::vector<Plan>>> PaymentPlan() = 0;
  virtual awaitable<Result<std::vector<PurchaseRecord>>> PaymentHistory(Cookie cookie) = 0;
  virtual awaitable<Result<void>> StripeCard(PurchaseInfo info) = 0;
  virtual awaitable<Result<AlipayRedirect>> StripeAlipay(PurchaseInfo info) = 0;
  // Starts a backend restart (stop, then start with the same arguments) in a task the client
  // owns, and returns at once: the new identity's proxies are fetched in the background.
  // Loop thread.
  virtual void reconnect() = 0;
  // Seconds of full-speed credit left, or -1 when they cannot be learned. Loop thread.
  virtual awaitable<std::int64_t> getExpiration() = 0;

  // Whether a tray icon exists (none when the client runs headless), and telling it to
  // follow the current language.
  virtual bool HasTray() = 0;
  virtual void ReloadTitle() = 0;

  // The settings page: the two local proxy addresses and the stored proxy-all switch;
  // storing the switch for later starts, returning once it is on disk; switching it in the
  // running backend (a stopped backend ignores it). Loop thread.
  virtual clientSettings getSettings() = 0;
  virtual awaitable<void> StoreProxyAll(bool on) = 0;
  virtual awaitable<void> SwitchProxyAll(bool on) = 0;

  // The status page: what the backend is doing now (a stopped backend's state before it
  // exists). Cheap: read from the backend's status board. Loop thread.
  virtual backendStatus getStatus() = 0;

  // Translation(key) formatted printf-style with `args`; an unknown key stays empty.
  template <class... Args>
  std::string T(std::string_view key, const Args&... args) {
    std::string text = Translation(key);
    if constexpr (sizeof...(Args) == 0) {
      return text;
    } else {
      if (text.empty()) return text;
      return Sprintf(text, args...);
    }
  }
};

}  // namespace mv
