// Plans, purchases and the purchase history.
#include "base/log.hpp"
#include "control/ctrl_decode.hpp"
#include "control/ctrl_round_trip.hpp"
#include "control/operations.hpp"

namespace mv::ctrl {

awaitable<Result<std::vector<PurchaseRecord>>> PaymentHistory(http::Url base, RoundTripperList rts,
                                                              Cookie cookie) {
  Log("ctrl::PaymentHistory");
  auto url = CtrlUrl(base, "/payment/history");
  StringMap headers;
  headers.emplace("x-cookie-type", std::move(cookie.Type));
  headers.emplace("x-cookie-value", std::move(cookie.Value));
  std::string method(kCtrlMethod);
  std::string body;
  auto resp = co_await ctrlRoundTrip(std::move(rts), std::move(url), std::move(method),
                                     std::move(headers), std::move(body));
  if (!resp) co_return Fail(resp.error());
  co_return co_await DecodeBody<std::vector<PurchaseRecord>>(std::move(*resp));
}

awaitable<Result<std::vector<Plan>>> PaymentPlan(http::Url base, RoundTripperList rts) {
  Log("ctrl::PaymentPlan");
  auto url = CtrlUrl(base, "/payment/plan");
  std::string method(kCtrlMethod);
  StringMap headers;
  std::string body;
  auto resp = co_await ctrlRoundTrip(std::move(rts), std::move(url), std::move(method),
                                     std::move(headers), std::move(body));
  if (!resp) co_return Fail(resp.error());
  co_return co_await DecodeBody<std::vector<Plan>>(std::move(*resp));
}

awaitable<Result<std::string>> StripeKey(http::Url base, RoundTripperList rts) {
  Log("ctrl::Key");
  auto url = CtrlUrl(base, "/payment/stripe/key");
  std::string body;
  auto resp = co_await ctrlRoundTripPostJson(std::move(rts), std::move(url), std::move(body));
  if (!resp) co_return Fail(resp.error());
  // The key is the body as it is, not a JSON string.
  auto text = co_await resp->body->ReadAll();
  resp->body->Close();
  co_return text;
}

awaitable<Result<void>> StripeCard(http::Url base, RoundTripperList rts, PurchaseInfo info) {
  Log("ctrl::StripeCard");
  auto url = CtrlUrl(base, "/payment/stripe/card");
  auto resp = co_await ctrlRoundTripPostJson(std::move(rts), std::move(url), info.String());
  if (!resp) co_return Fail(resp.error());
  resp->body->Close();
  co_return Result<void>{};
}

awaitable<Result<AlipayRedirect>> StripeAlipay(http::Url base, RoundTripperList rts,
                                               PurchaseInfo info) {
  Log("ctrl::StripeAlipay");
  auto url = CtrlUrl(base, "/payment/stripe/alipay");
  auto resp = co_await ctrlRoundTripPostJson(std::move(rts), std::move(url), info.String());
  if (!resp) co_return Fail(resp.error());
  co_return co_await DecodeBody<AlipayRedirect>(std::move(*resp));
}

}  // namespace mv::ctrl
