// The operations of the control server. Each logs its name ("ctrl::" and the name), sends
// one POST through ctrlRoundTrip to its path under `base`, and decodes the answer. Errors
// of the round trip (an ErrorStatus, "all transport failed") come back unchanged; a body
// that does not decode gives the decoder's error. Nothing is retried here.
#pragma once

#include "control/ctrl_args.hpp"
#include "model/payment_records.hpp"
#include "model/records.hpp"
#include "model/update_records.hpp"
#include "model/user_records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mv::ctrl {

// Registers this device (its DevInfo as JSON) anonymously. Account pair.
awaitable<Result<RegDevice>> DeviceAuth(http::Url base, RoundTripperList rts);
// The full-speed credit left, in seconds (the cookie as JSON). Account pair.
awaitable<Result<std::int64_t>> Expiration(http::Url base, RoundTripperList rts, Cookie cookie);
// The cookie goes in the headers "x-cookie-type" and "x-cookie-value"; no body. Account pair.
awaitable<Result<std::vector<PurchaseRecord>>> PaymentHistory(http::Url base, RoundTripperList rts,
                                                              Cookie cookie);
// No body, no header. Account pair.
awaitable<Result<std::vector<Plan>>> PaymentPlan(http::Url base, RoundTripperList rts);
// The payment provider's public key: the whole body as text. Account pair.
awaitable<Result<std::string>> StripeKey(http::Url base, RoundTripperList rts);
// A card purchase; the answer's body is ignored. Account pair.
awaitable<Result<void>> StripeCard(http::Url base, RoundTripperList rts, PurchaseInfo info);
// An Alipay purchase: where to send the browser. Account pair.
awaitable<Result<AlipayRedirect>> StripeAlipay(http::Url base, RoundTripperList rts,
                                               PurchaseInfo info);
// The proxies to use (the cookie as JSON). Proxy pair.
awaitable<Result<mv::ProxyList>> ProxyList(http::Url base, RoundTripperList rts, Cookie cookie);

struct UpdateCheck {
  std::optional<autoupdate::Result> result;  // none: no update on offer
  bool ok = false;
};
// Status 204 means no update (ok, no result); any other failure is not ok. Update pair.
awaitable<UpdateCheck> CheckUpdate(http::Url base, RoundTripperList rts, autoupdate::Params params);

// Sign-in. Account pair.
awaitable<Result<RegUser>> UserAuth(http::Url base, RoundTripperList rts, std::string username,
                                    std::string password);
// Sign-up with this device's DevInfo; nothing is sent when that cannot be had. Account pair.
awaitable<Result<RegUser>> UserReg(http::Url base, RoundTripperList rts, std::string username,
                                   std::string password, std::string referee);
// Account pair.
awaitable<Result<RegUser>> PasswordReset(http::Url base, RoundTripperList rts,
                                         UserResetPwdInfo info);

}  // namespace mv::ctrl
