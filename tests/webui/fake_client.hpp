// A scripted client for the web UI's tests: an archive held in a map, a translation table,
// a locale that follows the client's locale rules, a database of the keys the account pages
// touch, a scripted control server, and counters of what the UI asked.
#pragma once

#include "net/http_client.hpp"
#include "net/http_transport.hpp"
#include "webui/web_ui.hpp"

#include <boost/asio/steady_timer.hpp>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace mvtest {

class FakeClient final : public mv::WebUIClient {
 public:
  std::map<std::string, std::string, std::less<>> files;
  std::map<std::string, std::string, std::less<>> translations = {
      {"I_LANG_EN_US", "English"},
      {"I_LANG_ZH_CN", "中文"},
      {"T_DESC_EXPIRED", "Your credit has expired"},
      {"T_DESC_EXPIRING", "Your full-speed credit expiring in %d days, please purchase credit"},
      {"I_UNREGISTERED_USER", "unregistered"},
      {"I_ERR_UNKNOWN", "Something wrong :("},
      {"I_ERR_USER_EXIST", "Username already token"},
  };
  std::string locale = "en_US";
  std::vector<std::string> stored;  // locales stored in the database, in order
  std::optional<mv::RegUser> user;
  bool userUnreadable = false;  // a user is stored, but its record does not decode
  // The other keys of the database: "device", "deviceProxies", "userProxies".
  std::set<std::string> keys = {"device", "deviceProxies"};
  // The control server: what the next account operation answers, and each call made, as
  // the operation's name and its arguments.
  mv::Result<mv::RegUser> ctrlAnswer = mv::RegUser{.Username = "alice", .RefCode = "R1"};
  std::vector<std::vector<std::string>> ctrlCalls;
  int reconnects = 0;
  std::int64_t expirationLeft = -1;
  int expirationAsked = 0;
  // The credit query does not answer until it is cancelled, as with every front blackholed.
  bool expirationHangs = false;
  int expirationCancelled = 0;
  bool tray = false;
  int titleReloads = 0;
  std::chrono::system_clock::time_point modTime =
      std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));

  mv::Result<std::string> Get(std::string_view path) override {
    auto it = files.find(path);
    if (it == files.end()) return mv::Fail(mv::Error::NotFound());
    return it->second;
  }
  mv::ArchiveOpener SubDir(std::string_view dir) override {
    return [this, dir = std::string(dir)](std::string_view name) -> mv::Result<mv::ArchiveFile> {
      if (name.ends_with('/')) return mv::ArchiveFile{{}, nullptr, true, modTime};
      if (name.starts_with('/')) name.remove_prefix(1);
      auto it = files.find(dir + "/" + std::string(name));
      if (it == files.end()) return mv::Fail(mv::Error::NotFound());
      return mv::ArchiveFile{it->second, nullptr, false, modTime};
    };
  }
  std::string Translation(std::string_view key) override {
    auto it = translations.find(key);
    return it == translations.end() ? std::string() : it->second;
  }
  std::string CurrentLocale() override { return locale; }
  mv::Result<void> SetLocale(std::string_view l) override {
    // The client's rule: two lower-case letters, then optionally "_" or "-" and two capitals.
    // Checked by hand: std::regex in a header every web UI test includes draws GCC 12's
    // false maybe-uninitialized warnings into each of them.
    std::string s(l);
    const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
    const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
    const bool ok = (s.size() == 2 || (s.size() == 5 && (s[2] == '_' || s[2] == '-') &&
                                       upper(s[3]) && upper(s[4]))) &&
                    lower(s[0]) && lower(s[1]);
    if (!ok) return mv::Fail(mv::Error::Other("Malformated locale string " + s));
    std::replace(s.begin(), s.end(), '-', '_');
    locale = s;
    return {};
  }
  mv::awaitable<void> StoreLocale(std::string l) override {
    stored.push_back(std::move(l));
    co_return;
  }
  bool isUser() override { return user.has_value(); }
  mv::Result<mv::RegUser> GetUser() override {
    if (!user) return mv::Fail(mv::Error::Other("found no value"));
    if (userUnreadable) return mv::Fail(mv::Error::Other("invalid character 'x' looking for beginning of value"));
    return *user;
  }
  mv::awaitable<mv::Result<void>> SaveUser(mv::RegUser u) override {
    user = std::move(u);
    userUnreadable = false;
    co_return mv::Result<void>{};
  }
  mv::awaitable<void> CleanUser() override {
    user.reset();
    co_return;
  }
  mv::awaitable<void> CleanUserProxyInfo() override {
    keys.erase("userProxies");
    co_return;
  }
  mv::awaitable<mv::Result<mv::RegUser>> UserAuth(std::string name, std::string password) override {
    ctrlCalls.push_back({"UserAuth", name, password});
    co_return ctrlAnswer;
  }
  mv::awaitable<mv::Result<mv::RegUser>> UserReg(std::string name, std::string password, std::string referee) override {
    ctrlCalls.push_back({"UserReg", name, password, referee});
    co_return ctrlAnswer;
  }
  mv::awaitable<mv::Result<mv::RegUser>> PasswordReset(mv::UserResetPwdInfo info) override {
    ctrlCalls.push_back({"PasswordReset", info.Username, info.Oldpwd, info.Newpwd});
    co_return ctrlAnswer;
  }
  // The payment operations: what each answers, and what reached them.
  mv::Result<std::string> stripeKey = std::string("pk_test_1");
  mv::Result<std::vector<mv::Plan>> plans = std::vector<mv::Plan>{};
  mv::Result<std::vector<mv::PurchaseRecord>> history = std::vector<mv::PurchaseRecord>{};
  mv::Result<void> cardAnswer = {};
  mv::Result<mv::AlipayRedirect> alipayAnswer = mv::AlipayRedirect{.Url = "https://pay.example/alipay?id=1"};
  std::vector<mv::Cookie> historyAsked;  // the credential of each history request
  std::vector<std::pair<std::string, mv::PurchaseInfo>> payments;  // "card" or "alipay", and the purchase
  mv::awaitable<mv::Result<std::string>> StripeKey() override { co_return stripeKey; }
  mv::awaitable<mv::Result<std::vector<mv::Plan>>> PaymentPlan() override { co_return plans; }
  mv::awaitable<mv::Result<std::vector<mv::PurchaseRecord>>> PaymentHistory(mv::Cookie cookie) override {
    historyAsked.push_back(std::move(cookie));
    co_return history;
  }
  mv::awaitable<mv::Result<void>> StripeCard(mv::PurchaseInfo info) override {
    payments.emplace_back("card", std::move(info));
    co_return cardAnswer;
  }
  mv::awaitable<mv::Result<mv::AlipayRedirect>> StripeAlipay(mv::PurchaseInfo info) override {
    payments.emplace_back("alipay", std::move(info));
    co_return alipayAnswer;
  }
  void reconnect() override { ++reconnects; }
  mv::awaitable<std::int64_t> getExpiration() override {
    ++expirationAsked;
    if (expirationHangs) {
      boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                      boost::asio::steady_timer::time_point::max());
      co_await never.async_wait(mv::use_tuple);
      ++expirationCancelled;
      co_return -1;
    }
    co_return expirationLeft;
  }
  bool HasTray() override { return tray; }
  void ReloadTitle() override { ++titleReloads; }

  // The settings page: the stored switch, and every store and switch in order
  // ("store on", "switch off" ...).
  mv::clientSettings settings{"127.0.0.1:19180", "127.0.0.1:19181", false};
  std::vector<std::string> proxyAllCalls;
  mv::clientSettings getSettings() override { return settings; }
  mv::awaitable<void> StoreProxyAll(bool on) override {
    settings.ProxyAll = on;
    proxyAllCalls.push_back(on ? "store on" : "store off");
    co_return;
  }
  mv::awaitable<void> SwitchProxyAll(bool on) override {
    proxyAllCalls.push_back(on ? "switch on" : "switch off");
    co_return;
  }

  // The status page: what the backend's board would say.
  mv::backendStatus status;
  mv::backendStatus getStatus() override { return status; }
};

struct Fetched {
  int status = 0;
  std::string body;
  mv::http::Header header;
  std::string field(std::string_view name) const {
    auto it = header.find(name);
    return it == header.end() ? std::string() : std::string(it->value());
  }
};

// One request over a fresh connection of `t`.
inline mv::awaitable<mv::Result<Fetched>> Fetch(std::shared_ptr<mv::http::Transport> t, std::string method,
                                                std::string url, std::vector<std::pair<std::string, std::string>> fields = {},
                                                std::string body = {}) {
  auto req = mv::http::Request::New(method, url, body.empty() ? nullptr : std::make_shared<const std::string>(body));
  if (!req) co_return mv::Fail(req.error());
  for (auto& [k, v] : fields) req->header.set(k, v);
  mv::http::Client client(t);
  auto r = co_await client.Do(*req);
  if (!r) co_return mv::Fail(r.error());
  auto got = co_await r->body->ReadAll();
  if (!got) co_return mv::Fail(got.error());
  co_return Fetched{r->status, *got, r->header};
}

}  // namespace mvtest
