// The update check.
#include "base/log.hpp"
#include "control/ctrl_decode.hpp"
#include "control/ctrl_round_trip.hpp"
#include "control/operations.hpp"
#include "model/error_status.hpp"

namespace mv::ctrl {

namespace {
constexpr int kNoUpdate = 204;
}

awaitable<UpdateCheck> CheckUpdate(http::Url base, RoundTripperList rts, autoupdate::Params params) {
  Log("ctrl::CheckUpdate");
  auto url = CtrlUrl(base, "/update");
  auto resp = co_await ctrlRoundTripPostJson(std::move(rts), std::move(url), params.String());
  if (!resp) {
    if (resp.error().kind == ErrorKind::status && resp.error().status == kNoUpdate) {
      Log("check-update return: %d", kNoUpdate);
      co_return UpdateCheck{std::nullopt, true};
    }
    co_return UpdateCheck{std::nullopt, false};
  }
  auto result = co_await DecodeBody<autoupdate::Result>(std::move(*resp));
  if (!result) {
    Log("fail to parse check-update response: %s", result.error());
    co_return UpdateCheck{std::nullopt, false};
  }
  co_return UpdateCheck{std::move(*result), true};
}

}  // namespace mv::ctrl
