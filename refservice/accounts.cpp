/*
 * Keeps the service's devices, users and cookies, and answers who a cookie belongs to and how much
 * credit its owner has left. A change never edits the stored state in place: it copies what the
 * store holds, alters the copy and hands it to Commit, so an error on the way leaves the stored
 * state as it was. Issue adds a control and a proxy cookie to such a copy under their hashes, and
 * CheckCookie later hashes a presented value to find the entry again. The owner found there is
 * what CreditLeft looks up. Times come from the clock in the options.
 */
#include "refservice/accounts.hpp"

#include "model/error_status.hpp"
#include "proto/utils.hpp"
#include "base/hex.hpp"

#include <openssl/sha.h>

#include <algorithm>

namespace mv::refsvc {
namespace {

constexpr std::size_t kCookieChars = 32;  // about 165 bits
constexpr std::size_t kIdChars = 16;
constexpr std::size_t kRefCodeChars = 8;
// Compared with std::string::size(), so the limit is in bytes: 64 pass and 65 do not, and a UTF-8
// name may reach it with far fewer characters.
constexpr std::size_t kMaxNameBytes = 64;

Error BadRequest(std::string text) { return Error::Status(400, std::move(text)); }

}  // namespace

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// With now = 150 and seconds = 50, a credit that ended at 100 becomes 200, while one that runs
// until 180 becomes 230. Time already paid for is kept and a lapsed gap is not charged.
std::int64_t ExtendCredit(std::int64_t until, std::int64_t seconds, std::int64_t now) {
  return std::max(until, now) + seconds;
}

// The state holds this digest and not the value, so the plain cookie exists only in the reply that
// issued it. Changing the hash or its encoding would make all stored cookies impossible to find.
std::string CookieKey(std::string_view value) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(value.data()), value.size(), digest);
  return HexEncode(digest);
}

// The store is kept by reference and must outlive this object. An empty clock is replaced here
// because Now() calls it without a check.
Accounts::Accounts(StateStore& store, AccountOptions opt) : store_(store), opt_(std::move(opt)) {
  if (!opt_.clock) opt_.clock = UnixNow;
}

// Every sign-in gets cookies of its own, so signing in elsewhere never signs a device out.
Result<std::pair<Cookie, Cookie>> Accounts::Issue(ServiceState& next, bool user,
                                                  const std::string& owner) {
  std::pair<Cookie, Cookie> out;
  out.first.Type = user ? kUserCookieType : kDeviceCookieType;
  out.second.Type = user ? kUserProxyCookieType : kDeviceProxyCookieType;
  // Walks pointers because a braced list of the cookies themselves would hold copies, and the
  // values set below would be lost.
  for (Cookie* c : {&out.first, &out.second}) {
    auto value = RandomToken(kCookieChars);
    // A failure on the second cookie leaves the first in `next`. That does no harm as long as
    // callers drop the copy on error, as they do here.
    if (!value) return Fail(value.error());
    c->Value = *value;
    next.Cookies[CookieKey(c->Value)] = StoredCookie{c->Type, owner, false, Now()};
  }
  return out;
}

RegUser Accounts::UserRecord(const StoredUser& u, std::pair<Cookie, Cookie> cookies) const {
  return RegUser{u.Username, u.DeviceId, u.RefCode, u.RegTime, std::move(cookies.first),
                 std::move(cookies.second)};
}

Result<RegDevice> Accounts::RegisterDevice(const DevInfo& dev) {
  auto id = RandomToken(kIdChars);
  if (!id) return Fail(id.error());
  ServiceState next = store_.get();
  // Read once, so that the registration time and the end of the credit count from the same second:
  // with 86400 seconds of credit, a device registered at 1000 has it until 87400.
  const std::int64_t now = Now();
  next.Devices[*id] = StoredDevice{*id, now, now + opt_.deviceCredit.count(), dev};
  auto cookies = Issue(next, false, *id);
  if (!cookies) return Fail(cookies.error());
  // Commit comes before the reply is built, so a caller never receives cookies that the store
  // failed to take.
  if (auto r = store_.Commit(std::move(next)); !r) return Fail(r.error());
  return RegDevice{*id, now, std::move(cookies->first), std::move(cookies->second)};
}

Result<RegUser> Accounts::SignUp(const UserRegInfo& info) {
  if (info.Username.empty() || info.Password.empty())
    return Fail(BadRequest("user name and password must not be empty"));
  if (info.Username.size() > kMaxNameBytes) return Fail(BadRequest("user name too long"));
  const ServiceState& cur = store_.get();
  if (cur.Users.contains(info.Username)) return Fail(ErrorStatus{kStatusUserExist}.AsError());
  std::string referrer;
  if (!info.Referee.empty()) {
    // Users are keyed by name, so finding a referral code takes a scan. The referrer's name is
    // only recorded with the new user; no bonus is added in this method.
    auto it = std::find_if(cur.Users.begin(), cur.Users.end(),
                           [&](const auto& e) { return e.second.RefCode == info.Referee; });
    if (it == cur.Users.end()) return Fail(BadRequest("unknown referral code"));
    referrer = it->first;
  }
  auto hash = HashPassword(info.Password, opt_.passwordIterations);
  if (!hash) return Fail(hash.error());
  auto deviceId = RandomToken(kIdChars);
  if (!deviceId) return Fail(deviceId.error());
  std::string refCode;
  // Draws again while some user already has the code, because the lookup above takes the first
  // match and needs codes to be unique.
  do {
    auto code = RandomToken(kRefCodeChars);
    if (!code) return Fail(code.error());
    refCode = *code;
  } while (std::any_of(cur.Users.begin(), cur.Users.end(),
                       [&](const auto& e) { return e.second.RefCode == refCode; }));

  ServiceState next = cur;
  const std::int64_t now = Now();
  // A reference into `next`. Issue touches only the cookies, so it stays valid, but the reply must
  // be built from it before `next` is moved into Commit.
  StoredUser& u = next.Users[info.Username];
  u = StoredUser{info.Username, *hash,  *deviceId, refCode, referrer, false,
                 now,           now + opt_.userCredit.count(), info.Device};
  auto cookies = Issue(next, true, info.Username);
  if (!cookies) return Fail(cookies.error());
  RegUser out = UserRecord(u, std::move(*cookies));
  if (auto r = store_.Commit(std::move(next)); !r) return Fail(r.error());
  return out;
}

Result<RegUser> Accounts::SignIn(const UserAuthInfo& info) {
  const ServiceState& cur = store_.get();
  auto it = cur.Users.find(info.Username);
  // The password is checked against a dummy hash for unknown names too, so the answer
  // time does not tell which names exist.
  static const std::string dummy = HashPassword("", opt_.passwordIterations).value_or("");
  // VerifyPassword has to stay the left operand: with the name test first, && would skip the
  // hashing for unknown names. The dummy is the hash of an empty password, so an unknown name with
  // an empty password may verify, and the second operand still refuses it.
  const bool ok = VerifyPassword(info.Password, it == cur.Users.end() ? dummy : it->second.PasswordHash) &&
                  it != cur.Users.end();
  if (!ok) return Fail(ErrorStatus{kStatusWrongUserPwd}.AsError());
  ServiceState next = cur;
  auto cookies = Issue(next, true, info.Username);
  if (!cookies) return Fail(cookies.error());
  // `it` points into the store's own state, not into the copy, so it is read before Commit changes
  // that state.
  RegUser out = UserRecord(it->second, std::move(*cookies));
  if (auto r = store_.Commit(std::move(next)); !r) return Fail(r.error());
  return out;
}

Result<RegUser> Accounts::ResetPassword(const UserResetPwdInfo& info) {
  const ServiceState& cur = store_.get();
  auto it = cur.Users.find(info.Username);
  if (it == cur.Users.end() || !VerifyPassword(info.Oldpwd, it->second.PasswordHash))
    return Fail(ErrorStatus{kStatusWrongUserPwd}.AsError());
  if (info.Newpwd.empty()) return Fail(BadRequest("password must not be empty"));
  auto hash = HashPassword(info.Newpwd, opt_.passwordIterations);
  if (!hash) return Fail(hash.error());
  ServiceState next = cur;
  next.Users[info.Username].PasswordHash = *hash;
  // Whoever held the old password may hold its sessions too.
  for (auto& [key, c] : next.Cookies) {
    // The type is tested as well because Owner holds a user name or a device ID, and a device
    // whose ID equals the name must keep its cookies.
    if (c.Owner == info.Username && (c.Type == kUserCookieType || c.Type == kUserProxyCookieType))
      c.Expired = true;
  }
  // Must follow the loop above, which would otherwise expire the new pair too.
  auto cookies = Issue(next, true, info.Username);
  if (!cookies) return Fail(cookies.error());
  RegUser out = UserRecord(next.Users[info.Username], std::move(*cookies));
  if (auto r = store_.Commit(std::move(next)); !r) return Fail(r.error());
  return out;
}

// `control` selects which pair of types is acceptable, so a proxy cookie shown to the control API
// counts as invalid even when its value is known. The stored type must also equal the claimed one,
// which stops a client from relabelling a cookie. Expiry is reported only after these tests pass.
Result<Account> Accounts::CheckCookie(const Cookie& c, bool control) const {
  const auto& cookies = store_.get().Cookies;
  auto it = cookies.find(CookieKey(c.Value));
  const bool user = c.Type == (control ? kUserCookieType : kUserProxyCookieType);
  const bool device = c.Type == (control ? kDeviceCookieType : kDeviceProxyCookieType);
  if (it == cookies.end() || it->second.Type != c.Type || !(user || device))
    return Fail(ErrorStatus{kStatusInvalidCookie}.AsError());
  if (it->second.Expired) return Fail(ErrorStatus{kStatusExpiredCookie}.AsError());
  return Account{user, it->second.Owner};
}

Result<Account> Accounts::CheckControlCookie(const Cookie& c) const { return CheckCookie(c, true); }
Result<Account> Accounts::CheckProxyCookie(const Cookie& c) const { return CheckCookie(c, false); }

std::int64_t Accounts::CreditLeft(const Account& a) const {
  const ServiceState& s = store_.get();
  // An account that is no longer in the state keeps this zero and so has no credit, the same
  // answer as for one that ran out.
  std::int64_t until = 0;
  if (a.user) {
    if (auto it = s.Users.find(a.id); it != s.Users.end()) until = it->second.CreditUntil;
  } else if (auto it = s.Devices.find(a.id); it != s.Devices.end()) {
    until = it->second.CreditUntil;
  }
  return std::max<std::int64_t>(0, until - Now());
}

}  // namespace mv::refsvc
