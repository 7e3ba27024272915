// The device's registration, its credit, and the proxy list.
#include "base/log.hpp"
#include "control/ctrl_decode.hpp"
#include "control/ctrl_round_trip.hpp"
#include "control/operations.hpp"
#include "platform/device_info.hpp"

namespace mv::ctrl {

awaitable<Result<RegDevice>> DeviceAuth(http::Url base, RoundTripperList rts) {
  Log("ctrl::DeviceAuth");
  auto url = CtrlUrl(base, "/device/auth");
  auto dev = DeviceInfo();
  if (!dev) co_return Fail(dev.error());
  auto resp = co_await ctrlRoundTripPostJson(std::move(rts), std::move(url), dev->String());
  if (!resp) co_return Fail(resp.error());
  co_return co_await DecodeBody<RegDevice>(std::move(*resp));
}

awaitable<Result<std::int64_t>> Expiration(http::Url base, RoundTripperList rts, Cookie cookie) {
  Log("ctrl::Expiration");
  auto url = CtrlUrl(base, "/expiration");
  auto resp = co_await ctrlRoundTripPostJson(std::move(rts), std::move(url), cookie.String());
  if (!resp) co_return Fail(resp.error());
  auto seconds = co_await DecodeBody<std::int64_t>(std::move(*resp));
  if (!seconds) {
    Log("fail to decode response: %s", seconds.error());
    co_return Fail(seconds.error());
  }
  Log("expiration: %d", *seconds);
  co_return *seconds;
}

awaitable<Result<mv::ProxyList>> ProxyList(http::Url base, RoundTripperList rts, Cookie cookie) {
  Log("ctrl::ProxyList");
  auto url = CtrlUrl(base, "/proxy/list");
  auto resp = co_await ctrlRoundTripPostJson(std::move(rts), std::move(url), cookie.String());
  if (!resp) co_return Fail(resp.error());
  co_return co_await DecodeBody<mv::ProxyList>(std::move(*resp));
}

}  // namespace mv::ctrl
