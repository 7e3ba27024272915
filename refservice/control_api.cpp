/*
 * Serves the control API: each path has a coroutine that reads the request, calls the accounts,
 * payments, proxies or update part of the core, and writes the reply. AddControlRoutes wraps each
 * one in Post, which refuses other methods, and then in Logged, which records the outcome. Most
 * operations carry a Result from the parsed body to Answer, so a bad body, a refused cookie and a
 * failed operation leave by the same error reply.
 */
#include "refservice/control_api.hpp"

#include "base/log.hpp"
#include "model/payment_records.hpp"
#include "model/update_records.hpp"
#include "model/user_records.hpp"
#include "refservice/http_replies.hpp"

#include <boost/beast/http/field.hpp>

namespace mv::refsvc {
namespace {

using http::Request;
using http::ResponseWriter;
using Op = std::function<awaitable<void>(ServiceCore&, ResponseWriter&, Request&)>;

// Every control path takes POST only.
http::Handler Post(CorePtr core, Op op) {
  // A coroutine lambda keeps its captures in the lambda object, not in the coroutine's frame, so
  // the handler must stay alive until the request it serves has finished.
  return [core, op](ResponseWriter& w, Request& r) -> awaitable<void> {
    if (r.method != "POST") {
      // HTTP requires Allow on a 405 reply. It is set first because headers cannot be added once
      // the reply is sent.
      w.header().set(boost::beast::http::field::allow, "POST");
      co_await http::ErrorReply(w, "method not allowed", 405);
      co_return;
    }
    co_await op(*core, w, r);
  };
}

// Answers `v` as JSON, or the error.
template <class T>
awaitable<void> Answer(ResponseWriter& w, const Result<T>& v) {
  // `v` is a reference held across a suspension, which works because callers keep the Result in a
  // local and await this call at once.
  if (!v) {
    co_await ReplyError(w, v.error());
    co_return;
  }
  std::string body = EncodeJson(*v);
  co_await ReplyJson(w, std::move(body));
}

awaitable<void> DeviceAuth(ServiceCore& core, ResponseWriter& w, Request& r) {
  auto dev = co_await ReadJson<DevInfo>(r);
  // When the body does not parse, RegisterDevice is not called and the parse error takes the place
  // of its result.
  Result<RegDevice> reg = dev ? core.accounts->RegisterDevice(*dev) : Fail(dev.error());
  if (reg) Log("[api] new device %s", reg->DeviceId);
  co_await Answer(w, reg);
}

awaitable<void> UserReg(ServiceCore& core, ResponseWriter& w, Request& r) {
  auto info = co_await ReadJson<UserRegInfo>(r);
  Result<RegUser> user = info ? core.accounts->SignUp(*info) : Fail(info.error());
  // SignUp has committed by now, so the line stands for a stored user even if sending the reply
  // fails.
  if (user) Log("[api] new user %q", user->Username);
  co_await Answer(w, user);
}

awaitable<void> UserAuth(ServiceCore& core, ResponseWriter& w, Request& r) {
  auto info = co_await ReadJson<UserAuthInfo>(r);
  Result<RegUser> user = info ? core.accounts->SignIn(*info) : Fail(info.error());
  if (user) Log("[api] user %q signed in", user->Username);
  co_await Answer(w, user);
}

awaitable<void> PasswordReset(ServiceCore& core, ResponseWriter& w, Request& r) {
  auto info = co_await ReadJson<UserResetPwdInfo>(r);
  Result<RegUser> user = info ? core.accounts->ResetPassword(*info) : Fail(info.error());
  if (user) Log("[api] user %q changed the password", user->Username);
  // The reply carries the new cookie pair, which the client needs because the reset has just
  // expired the ones it held.
  co_await Answer(w, user);
}

// The account of the control cookie in the body.
awaitable<Result<Account>> BodyCookie(ServiceCore& core, Request& r) {
  // Fails in two ways, which callers treat alike: a body that is not a cookie, or a cookie that
  // the accounts refuse. Proxy cookies are refused here, as only control types pass.
  auto cookie = co_await ReadJson<Cookie>(r);
  if (!cookie) co_return Fail(cookie.error());
  co_return core.accounts->CheckControlCookie(*cookie);
}

awaitable<void> Expiration(ServiceCore& core, ResponseWriter& w, Request& r) {
  auto account = co_await BodyCookie(core, r);
  // Result needs a starting value, so it begins as a failure. The blank Error is used only when
  // the account is valid, and the next line then overwrites it, so it never reaches the client.
  // Credit that has run out is still a success, answered as 0.
  Result<std::int64_t> left = Fail(account ? Error() : account.error());
  if (account) left = core.accounts->CreditLeft(*account);
  co_await Answer(w, left);
}

awaitable<void> ProxyListOp(ServiceCore& core, ResponseWriter& w, Request& r) {
  auto account = co_await BodyCookie(core, r);
  Result<ProxyList> list = Fail(account ? Error() : account.error());
  if (account) {
    ProxyList l;
    l.Proxies = core.proxies.ListFor(*account, core.accounts->CreditLeft(*account));
    // The service's own clock, the same one the credit above was measured against.
    l.At = core.accounts->Now();
    list = std::move(l);
  }
  co_await Answer(w, list);
}

awaitable<void> PaymentHistory(ServiceCore& core, ResponseWriter& w, Request& r) {
  // This path takes the cookie from two headers, where the other cookie-checked paths read it from
  // a JSON body.
  Cookie cookie{std::string(r.header["x-cookie-type"]), std::string(r.header["x-cookie-value"])};
  auto account = core.accounts->CheckControlCookie(cookie);
  Result<std::vector<PurchaseRecord>> history = Fail(account ? Error() : account.error());
  if (account) history = core.payments->History(*account);
  co_await Answer(w, history);
}

awaitable<void> PaymentPlan(ServiceCore& core, ResponseWriter& w, Request&) {
  Result<std::vector<Plan>> plans = core.payments->plans();
  co_await Answer(w, plans);
}

awaitable<void> StripeKey(ServiceCore& core, ResponseWriter& w, Request&) {
  // Copied because the reply takes the string by move; moving the core's own key would leave
  // nothing for the next request.
  std::string key = core.stripeKey;
  co_await ReplyText(w, std::move(key));
}

awaitable<void> StripeCard(ServiceCore& core, ResponseWriter& w, Request& r) {
  auto info = co_await ReadJson<PurchaseInfo>(r);
  Result<PurchaseRecord> rec = info ? core.payments->PayByCard(*info) : Fail(info.error());
  if (rec) Log("[api] card payment %s: %q bought %q", rec->ID, rec->Username, rec->Plan);
  co_await Answer(w, rec);
}

awaitable<void> StripeAlipay(ServiceCore& core, ResponseWriter& w, Request& r) {
  auto info = co_await ReadJson<PurchaseInfo>(r);
  // Unlike a card payment, which answers with a purchase record, this one answers with a URL where
  // the payment waits.
  Result<AlipayRedirect> flow = info ? core.payments->StartAlipay(*info, core.payPage) : Fail(info.error());
  if (flow) Log("[api] Alipay payment waits at %s", flow->Url);
  co_await Answer(w, flow);
}

awaitable<void> CheckUpdate(ServiceCore& core, ResponseWriter& w, Request& r) {
  auto params = co_await ReadJson<autoupdate::Params>(r);
  if (!params) {
    co_await ReplyError(w, params.error());
    co_return;
  }
  Log("[api] update check from %s (%s/%s), checksum %s", params->AppVersion, params->OS,
      params->Arch, params->Checksum);
  // The core may have no update to offer at all. That and an Answer that finds nothing suitable
  // both give an empty optional, and so a 204.
  auto offer = core.update ? core.update->Answer(*params, core.updateUrlBase) : std::nullopt;
  if (!offer) {
    // A 204 has no body, so this bypasses Answer, which would write JSON.
    w.WriteHeader(204);
    co_return;
  }
  Log("[api] offering version %s to %s", offer->Version, params->AppVersion);
  // Answer deduces its type from a Result, and an optional would not match, so the offer is
  // wrapped first.
  Result<autoupdate::Result> answer = *offer;
  co_await Answer(w, answer);
}

}  // namespace

http::Handler Logged(http::Handler h) {
  return [h](ResponseWriter& w, Request& r) -> awaitable<void> {
    // The handler runs first because the status is known only afterwards. If it throws, no line is
    // logged.
    co_await h(w, r);
    Log("[api] %s %s %d", r.method, r.url.path, w.status());
  };
}

void AddControlRoutes(http::Router& router, CorePtr core) {
  const std::pair<const char*, Op> routes[] = {
      {"/device/auth", DeviceAuth},
      {"/expiration", Expiration},
      {"/payment/history", PaymentHistory},
      {"/payment/plan", PaymentPlan},
      {"/payment/stripe/key", StripeKey},
      {"/payment/stripe/card", StripeCard},
      {"/payment/stripe/alipay", StripeAlipay},
      {"/proxy/list", ProxyListOp},
      {"/update", CheckUpdate},
      {"/user/auth", UserAuth},
      {"/user/reg", UserReg},
      {"/user/pwd/reset", PasswordReset},
  };
  // Logged goes outside Post so that refused methods are logged too. Each handler holds its own
  // copy of `op` and `core`, so nothing refers to the local table after this function returns.
  for (const auto& [path, op] : routes) router.Handle(path, Logged(Post(core, op)));
}

}  // namespace mv::refsvc
