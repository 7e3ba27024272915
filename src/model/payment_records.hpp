// Plans, purchases and the purchase history. Prices are in the currency's minor unit
// (cents), currencies are lower-case codes ("usd", "cny"), times are in seconds.
#pragma once

#include "base/json_record.hpp"

#include <cstdint>
#include <map>
#include <string>

namespace mv {

// A purchasable time-credit plan.
struct Plan {
  std::string Name;
  std::int64_t Time = 0;                  // credit in seconds
  std::map<std::string, std::int32_t> Price;  // currency -> price

  std::string String() const;
  bool operator==(const Plan&) const = default;
};
MV_JSON_RECORD(Plan, Name, Time, Price)

// A purchase request.
struct PurchaseInfo {
  std::string SubscriptionPlan;  // the plan's Name
  std::int32_t SubscriptionTime = 0;
  std::int32_t Price = 0;
  std::string Currency;
  std::string PurchaseID;      // the card payment source made in the browser
  std::string PurchaseSecret;  // that source's client secret
  std::string ReturnUrl;       // where an Alipay payment sends the browser back to
  std::string Username;

  std::string String() const;
  bool operator==(const PurchaseInfo&) const = default;
};
MV_JSON_RECORD(PurchaseInfo, SubscriptionPlan, SubscriptionTime, Price, Currency, PurchaseID,
               PurchaseSecret, ReturnUrl, Username)

// One entry of the purchase history.
struct PurchaseRecord {
  std::int64_t When = 0;  // Unix time in seconds
  std::string ID;
  std::string Username;
  std::string Plan;
  std::int32_t Time = 0;
  std::int32_t Price = 0;
  std::string Currency;
  std::string Status;  // a locale key such as "I_STATUS_SUCCEEDED"
  std::string Note;    // a locale key, or empty

  std::string String() const;
  bool operator==(const PurchaseRecord&) const = default;
};
MV_JSON_RECORD(PurchaseRecord, When, ID, Username, Plan, Time, Price, Currency, Status, Note)

// The answer to an Alipay purchase: where to send the browser to authorise the payment.
struct AlipayRedirect {
  std::string FailureReason;
  std::string ReturnUrl;
  std::string Status;
  std::string Url;  // the only one the client uses

  std::string String() const;
  bool operator==(const AlipayRedirect&) const = default;
};
MV_JSON_RECORD_KEYS(AlipayRedirect, (FailureReason, "failure_reason"), (ReturnUrl, "return_url"),
                    (Status, "status"), (Url, "url"))

}  // namespace mv
