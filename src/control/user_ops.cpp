// Sign-in, sign-up and password change.
#include "base/log.hpp"
#include "control/ctrl_decode.hpp"
#include "control/ctrl_round_trip.hpp"
#include "control/operations.hpp"
#include "platform/device_info.hpp"

namespace mv::ctrl {

awaitable<Result<RegUser>> UserAuth(http::Url base, RoundTripperList rts, std::string username,
                                    std::string password) {
  Log("ctrl::UserAuth");
  auto url = CtrlUrl(base, "/user/auth");
  const UserAuthInfo info{std::move(username), std::move(password)};
  auto resp = co_await ctrlRoundTripPostJson(std::move(rts), std::move(url), info.String());
  if (!resp) co_return Fail(resp.error());
  co_return co_await DecodeBody<RegUser>(std::move(*resp));
}

awaitable<Result<RegUser>> UserReg(http::Url base, RoundTripperList rts, std::string username,
                                   std::string password, std::string referee) {
  Log("ctrl::UserReg");
  auto url = CtrlUrl(base, "/user/reg");
  auto dev = DeviceInfo();
  if (!dev) co_return Fail(dev.error());
  UserRegInfo info;
  info.Username = std::move(username);
  info.Password = std::move(password);
  info.Referee = std::move(referee);
  info.Device = std::move(*dev);
  auto resp = co_await ctrlRoundTripPostJson(std::move(rts), std::move(url), info.String());
  if (!resp) co_return Fail(resp.error());
  co_return co_await DecodeBody<RegUser>(std::move(*resp));
}

awaitable<Result<RegUser>> PasswordReset(http::Url base, RoundTripperList rts,
                                         UserResetPwdInfo info) {
  Log("ctrl::PasswordReset");
  auto url = CtrlUrl(base, "/user/pwd/reset");
  auto resp = co_await ctrlRoundTripPostJson(std::move(rts), std::move(url), info.String());
  if (!resp) co_return Fail(resp.error());
  co_return co_await DecodeBody<RegUser>(std::move(*resp));
}

}  // namespace mv::ctrl
