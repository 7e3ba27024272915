// The local web UI: an HTTP server on the loopback interface, under a random path prefix,
// serving the pages of the user interface, their static files, the endpoints the pages'
// scripts call, and the PAC script the system proxy setting points to.
#pragma once

#include "base/json_record.hpp"
#include "base/loop.hpp"
#include "base/task_group.hpp"
#include "model/frontevent.hpp"
#include "model/payment_records.hpp"
#include "net/http_router.hpp"
#include "net/http_server.hpp"
#include "net/tcp.hpp"
#include "webui/template.hpp"
#include "webui/web_ui_client.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace mv {

// The reply of every form-submitting endpoint.
struct retData {
  int Retcode = 0;  // 0 success, -1 failure
  std::string Errmsg;
  std::string Redirect;
};
MV_JSON_RECORD(retData, Retcode, Errmsg, Redirect)

// The body of the language switch.
struct langData {
  std::string Locale;
};
MV_JSON_RECORD(langData, Locale)

// The body of an option change on the settings page.
struct settingsOption {
  std::string Id;  // only "proxy-all" is known
  int State = 0;   // 1 on, 0 off
};
MV_JSON_RECORD(settingsOption, Id, State)

// Applies the proxy-all switch: 0 off, 1 on, stored before the running backend is switched,
// so a backend that starts meanwhile reads the new value; any other value changes nothing.
awaitable<void> setOptionProxyAll(WebUIClient& client, int state);

// The body of the sign-up form.
struct signUpData {
  std::string Username;
  std::string Password;
  std::string Password2;  // the confirmation
  std::string Referee;    // the referral code of whoever referred the user; may be empty
};
MV_JSON_RECORD(signUpData, Username, Password, Password2, Referee)

// The body of the password form.
struct pwdResetData {
  std::string Oldpwd;
  std::string Newpwd;
  std::string Newpwd2;  // the confirmation
};
MV_JSON_RECORD(pwdResetData, Oldpwd, Newpwd, Newpwd2)

// The answer to a JSON body that cannot be read or decoded.
inline constexpr std::string_view kBadBodyText = "http: request method or response status code does not allow body";

// What one page render learned before writing: the helpers read it.
struct PageState {
  std::int64_t expiration = -1;
  // The user's purchases, asked only by pages that show them; empty when unavailable.
  std::vector<PurchaseRecord> purchases;
};
// Asks the control server, before a page is written, what its helpers will show.
using PagePrepare = std::function<awaitable<void>(PageState& page)>;

// Credit left below which the banner warns: three days, in seconds.
inline constexpr std::int64_t kBannerThreshold = 259200;

// The credit banner for `expiration` seconds left (HTML; empty from three days on).
std::string helper_status(WebUIClient& client, std::int64_t expiration);
// The language selector (HTML), the current locale's option selected.
std::string helper_langSelector(WebUIClient& client);
// The user-facing text of a control-plane error.
std::string errorMessage(WebUIClient& client, const Error& err);
// Writes `data` as the JSON reply of a form endpoint.
awaitable<void> writeRetData(http::ResponseWriter& w, const retData& data);
// Reads the whole body of `r` and decodes it as one JSON object of type T.
template <class T>
awaitable<Result<T>> readJsonBody(http::Request& r) {
  auto body = co_await r.bodyStream->ReadAll();
  if (!body) co_return Fail(body.error());
  co_return DecodeJson<T>(*body);
}

// The profile's rows (HTML): the credit row for `expiration` seconds left, then the
// referral row with the stored user's code (escaped) and its description; only the label
// when no user record can be read.
std::string helper_profileTimeCredit(WebUIClient& client, std::int64_t expiration);
std::string helper_profileReferral(WebUIClient& client);
std::string helper_accountProfile(WebUIClient& client, std::int64_t expiration);

// One purchase option as the purchase page receives it.
struct purchasePlanHelper {
  std::string Name;
  std::int32_t Price = 0;  // in cents of Currency
  std::int64_t Time = 0;   // credit in seconds
  std::string Currency;
  std::string CurrencyLabel;
  std::string Label;  // HTML
};
MV_JSON_RECORD_KEYS(purchasePlanHelper, (Name, "name"), (Price, "price"), (Time, "time"),
                    (Currency, "currency"), (CurrencyLabel, "currencylabel"), (Label, "label"))

// The currency a plan is offered in for `locale`: "cny" for zh_CN and "usd" for any other
// locale when the plan has it, else one the plan has; empty for a plan without prices.
std::string currencyByLocale(const std::map<std::string, std::int32_t>& prices, std::string_view locale);
// The display name of a currency code ("usd" -> T("I_CURRENCY_USD")); empty when unknown.
std::string i18nCurrency(WebUIClient& client, std::string_view code);
// The options of `plans` in the current locale, in order; plans without prices left out.
std::vector<purchasePlanHelper> getPurchasePlanHelper(WebUIClient& client, const std::vector<Plan>& plans);
// The stored user's purchases: the database's error when no user is stored.
awaitable<Result<std::vector<PurchaseRecord>>> purchaseHistory(WebUIClient& client);
// `when` (Unix seconds) in the computer's local time zone, printed with the strftime
// `pattern`.
std::string formatLocalTime(std::int64_t when, std::string_view pattern);
// One history row and the whole table (HTML, every value escaped); the table is empty
// when there are no records.
std::string helper_purchaseRecordRow(WebUIClient& client, const PurchaseRecord& record);
std::string helper_purchaseHistoryTable(WebUIClient& client, const std::vector<PurchaseRecord>& records);

using webuiHandler = http::Handler;

class RequestGuard;

struct WebUIOptions {
  // Starts the user's default browser on a URL without waiting for it.
  std::function<Result<void>(const std::string& url)> openBrowser;
  // The current Unix time in whole seconds.
  std::function<std::int64_t()> now;
  // Time limits of the server: any local program can connect, not only the browser. The
  // pages' request bodies are small: a whole body gets the time a head gets.
  http::ServerOptions server{.readBodyTimeout = http::kReadHeaderTimeout};
  // How long a page waits for the credit query before it shows the last credit learned:
  // with every front blackholed the query takes as long as its connect limits allow.
  Duration creditWait = std::chrono::seconds(2);
};
// The desktop's opener and the system clock.
WebUIOptions DefaultWebUIOptions();

class webUI {
 public:
  // `events` gets WEBUI_ERROR when serving ends with an error. Loop thread.
  webUI(Executor ex, WebUIClient& client, FrontEvents& events, WebUIOptions opt = DefaultWebUIOptions());
  ~webUI();
  webUI(const webUI&) = delete;
  webUI& operator=(const webUI&) = delete;

  // Listens on 127.0.0.1 (a port the system picks), registers the routes and starts
  // serving; `httpAddr` is the local HTTP proxy the PAC script names. Returns without
  // waiting for any request. Loop thread.
  Result<void> start(std::string_view httpAddr);
  // Closes the listener and ends every serving task. Loop thread.
  awaitable<void> Stop();

  // Opens the purchase page in the default browser, unless a page of this UI pinged (or a
  // browser was opened) within the current second.
  void show();

  const std::string& prefix() const { return prefix_; }
  const std::string& base() const { return base_; }
  const std::string& pacUrl() const { return pacUrl_; }
  const std::string& pacFile() const { return pacFile_; }

  // Page rendering, for the page handlers. Templates are read and parsed for every request.
  Result<TemplateSet> getPageTemplate(std::string name, std::span<const std::string> files,
                                      std::shared_ptr<const PageState> page);
  // `prepare`, when given, runs after the credit query and before the page is executed.
  webuiHandler commonHandler(std::string name, std::vector<std::string> files, TemplateValue data,
                             PagePrepare prepare = nullptr);
  TemplateHelpers helpers(std::shared_ptr<const PageState> page);

 private:
  // Every route that changes something takes requests from the UI's own pages only, and
  // every one that reads JSON takes JSON only (`guard`).
  void registerRoutes(http::Router& mux, const RequestGuard& guard);
  awaitable<void> serve(std::shared_ptr<TcpListener> l, http::Handler handler);
  // "/<prefix>/<path>"
  std::string routePath(std::string_view path) const;

  awaitable<void> ping(http::ResponseWriter& w, http::Request& r);
  awaitable<void> setlang(http::ResponseWriter& w, http::Request& r);
  awaitable<void> expiration(http::ResponseWriter& w, http::Request& r);
  awaitable<void> pac(http::ResponseWriter& w, http::Request& r);
  awaitable<void> accountEntry(http::ResponseWriter& w, http::Request& r);
  awaitable<void> accountProfile(http::ResponseWriter& w, http::Request& r);
  awaitable<void> accountPassword(http::ResponseWriter& w, http::Request& r);
  awaitable<void> accountSignIn(http::ResponseWriter& w, http::Request& r);
  awaitable<void> accountSignUp(http::ResponseWriter& w, http::Request& r);
  awaitable<void> accountResetPwd(http::ResponseWriter& w, http::Request& r);
  awaitable<void> accountSignOut(http::ResponseWriter& w, http::Request& r);
  // The reply to a successful account change: store the user the control server returned,
  // restart the backend for the new identity without waiting, answer success.
  awaitable<void> accountChanged(http::ResponseWriter& w, const RegUser& user);
  awaitable<void> redirect(http::ResponseWriter& w, std::string_view path);
  // The credit a page shows: the control server's answer within `creditWait`, else the
  // last one learned (-1 when none was).
  awaitable<std::int64_t> pageCredit();

  // The payment pages and endpoints.
  awaitable<void> paymentPurchase(http::ResponseWriter& w, http::Request& r);
  awaitable<void> purchasePlan(http::ResponseWriter& w, http::Request& r);
  awaitable<void> paymentHistory(http::ResponseWriter& w, http::Request& r);
  awaitable<void> stripeCard(http::ResponseWriter& w, http::Request& r);
  awaitable<void> stripeAlipay(http::ResponseWriter& w, http::Request& r);

  // The settings page and its option change.
  awaitable<void> settings(http::ResponseWriter& w, http::Request& r);
  awaitable<void> settingsOptions(http::ResponseWriter& w, http::Request& r);

  // The status page and the JSON it polls.
  awaitable<void> status(http::ResponseWriter& w, http::Request& r);
  awaitable<void> statusJson(http::ResponseWriter& w, http::Request& r);

  WebUIClient& client_;
  FrontEvents& events_;
  WebUIOptions opt_;
  std::string prefix_;
  std::string base_;
  std::string pacUrl_;
  std::string pacFile_;
  std::shared_ptr<TcpListener> l_;
  bool stopping_ = false;
  std::mutex lock_;  // guards lastPing_
  std::int64_t lastPing_ = 0;
  std::int64_t lastCredit_ = -1;  // loop thread
  TaskGroup tasks_;  // the serving task
};

}  // namespace mv
