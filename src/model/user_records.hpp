// The requests of sign-in, sign-up and password change.
#pragma once

#include "base/json_record.hpp"
#include "model/device_records.hpp"

#include <string>

namespace mv {

struct UserAuthInfo {
  std::string Username;
  std::string Password;
  std::string String() const;
};
MV_JSON_RECORD(UserAuthInfo, Username, Password)

struct UserRegInfo {
  std::string Username;
  std::string Password;
  std::string Referee;  // the referral code the user entered; may be empty
  DevInfo Device;
  std::string String() const;
};
MV_JSON_RECORD(UserRegInfo, Username, Password, Referee, Device)

struct UserResetPwdInfo {
  std::string Username;
  std::string Oldpwd;
  std::string Newpwd;
  std::string String() const;
};
MV_JSON_RECORD(UserResetPwdInfo, Username, Oldpwd, Newpwd)

}  // namespace mv
