// What the service keeps across restarts, as the JSON records of its state file.
#pragma once

#include "base/json_record.hpp"
#include "model/device_records.hpp"
#include "model/payment_records.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace mv::refsvc {

struct StoredDevice {
  std::string DeviceId;
  std::int64_t RegTime = 0;      // Unix seconds
  std::int64_t CreditUntil = 0;  // full-speed credit runs until this Unix time
  DevInfo Device;
};
MV_JSON_RECORD(StoredDevice, DeviceId, RegTime, CreditUntil, Device)

struct StoredUser {
  std::string Username;
  std::string PasswordHash;  // see password_hash.hpp; never the password itself
  std::string DeviceId;
  std::string RefCode;     // the user's own referral code
  std::string ReferredBy;  // user name of the referrer, or empty
  bool BonusPaid = false;  // the referral bonus goes with the first purchase only
  std::int64_t RegTime = 0;
  std::int64_t CreditUntil = 0;
  DevInfo Device;
};
MV_JSON_RECORD(StoredUser, Username, PasswordHash, DeviceId, RefCode, ReferredBy, BonusPaid,
               RegTime, CreditUntil, Device)

// An issued credential, kept by the SHA-256 of its value so the file holds no usable cookie.
struct StoredCookie {
  std::string Type;   // "device_c", "user_c", "device_p", "user_p"
  std::string Owner;  // DeviceId or Username, as Type says
  bool Expired = false;  // superseded (password change, too many sessions)
  std::int64_t Issued = 0;
};
MV_JSON_RECORD(StoredCookie, Type, Owner, Expired, Issued)

// An Alipay payment waiting for the user's authorisation.
struct PendingAlipay {
  std::string ReturnUrl;
  std::size_t Record = 0;  // index of its PurchaseRecord in Purchases
};
MV_JSON_RECORD(PendingAlipay, ReturnUrl, Record)

struct ServiceState {
  std::map<std::string, StoredDevice> Devices;  // by DeviceId
  std::map<std::string, StoredUser> Users;      // by Username
  std::map<std::string, StoredCookie> Cookies;  // by hex SHA-256 of the value
  std::vector<PurchaseRecord> Purchases;        // in the order made
  std::map<std::string, PendingAlipay> Alipay;  // by payment ID
};
MV_JSON_RECORD(ServiceState, Devices, Users, Cookies, Purchases, Alipay)

}  // namespace mv::refsvc
