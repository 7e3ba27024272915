// Devices, users and their credentials: registration, sign-up, sign-in, password change,
// cookie checks and full-speed credit.
#pragma once

#include "base/error.hpp"
#include "model/device_records.hpp"
#include "model/records.hpp"
#include "model/user_records.hpp"
#include "refservice/password_hash.hpp"
#include "refservice/state_store.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace mv::refsvc {

// Proxy credentials; the control ones are kDeviceCookieType and kUserCookieType.
inline constexpr std::string_view kDeviceProxyCookieType = "device_p";
inline constexpr std::string_view kUserProxyCookieType = "user_p";

// Whose credential a cookie is.
struct Account {
  bool user = false;  // a signed-in user, else an anonymous device
  std::string id;     // the user name or the device ID
};

struct AccountOptions {
  std::chrono::seconds deviceCredit{std::chrono::hours(24)};   // under three days: "runs out soon"
  std::chrono::seconds userCredit{std::chrono::hours(24 * 7)};
  int passwordIterations = kDefaultPasswordIterations;
  // Unix time in seconds.
  std::function<std::int64_t()> clock;
};

// Unix time now, in seconds.
std::int64_t UnixNow();

class Accounts {
 public:
  Accounts(StateStore& store, AccountOptions opt);

  Result<RegDevice> RegisterDevice(const DevInfo& dev);
  // 480 for a taken name, 400 for an unknown referral code or an empty name or password.
  Result<RegUser> SignUp(const UserRegInfo& info);
  // A new sign-in with fresh cookies; 481 for a wrong name or password.
  Result<RegUser> SignIn(const UserAuthInfo& info);
  // 481 for a wrong name or old password. Every earlier cookie of the user expires.
  Result<RegUser> ResetPassword(const UserResetPwdInfo& info);

  // The account of a control cookie ("device_c", "user_c"): 460 unknown, 461 expired.
  Result<Account> CheckControlCookie(const Cookie& c) const;
  // The account of a proxy cookie ("device_p", "user_p"), for proxy servers.
  Result<Account> CheckProxyCookie(const Cookie& c) const;

  // Seconds of full-speed credit left (0 when it has run out).
  std::int64_t CreditLeft(const Account& a) const;
  bool HasUser(const std::string& name) const { return store_.get().Users.contains(name); }

  std::int64_t Now() const { return opt_.clock(); }

 private:
  Result<Account> CheckCookie(const Cookie& c, bool control) const;
  // Issues a control and a proxy cookie for `owner` into `next`.
  Result<std::pair<Cookie, Cookie>> Issue(ServiceState& next, bool user, const std::string& owner);
  RegUser UserRecord(const StoredUser& u, std::pair<Cookie, Cookie> cookies) const;

  StateStore& store_;
  AccountOptions opt_;
};

// Extends a credit that ends at `until` by `seconds`, counting from now when it has run out.
std::int64_t ExtendCredit(std::int64_t until, std::int64_t seconds, std::int64_t now);

// Hex SHA-256 of a cookie value: the key under which the state keeps the cookie.
std::string CookieKey(std::string_view value);

}  // namespace mv::refsvc
