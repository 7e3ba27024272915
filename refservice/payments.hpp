// Plans, purchases and their history: card payments are taken at once, Alipay payments wait
// for the user's authorisation on the service's page. A referred user's first purchase
// brings a bonus to both sides.
#pragma once

#include "base/error.hpp"
#include "model/payment_records.hpp"
#include "refservice/accounts.hpp"
#include "refservice/state_store.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace mv::refsvc {

inline constexpr std::string_view kStatusSucceeded = "I_STATUS_SUCCEEDED";
inline constexpr std::string_view kStatusPending = "I_STATUS_PENDING";
inline constexpr std::string_view kStatusCanceled = "I_STATUS_CANCELED";
inline constexpr std::string_view kNoteReferralBonus = "I_NOTE_REFERRAL_BONUS";  // the referrer's
inline constexpr std::string_view kNoteRefereeBonus = "I_NOTE_REFEREE_BONUS";    // the buyer's

// One month, three months and a year, priced in US cents and Chinese fen.
std::vector<Plan> DefaultPlans();

struct PaymentOptions {
  std::vector<Plan> plans = DefaultPlans();
  std::chrono::seconds referralBonus{std::chrono::hours(24 * 7)};
};

// An Alipay payment as its authorisation page shows it.
struct AlipayPayment {
  PurchaseRecord record;
  std::string returnUrl;
  bool pending = false;
};

class Payments {
 public:
  Payments(StateStore& store, Accounts& accounts, PaymentOptions opt);

  const std::vector<Plan>& plans() const { return opt_.plans; }
  // The user's records in the order made; none for a device.
  std::vector<PurchaseRecord> History(const Account& a) const;

  // Takes the payment with the card source `PurchaseID` and adds the plan's time.
  // 400 for an unknown user or plan, a price that is not the plan's, or a used source.
  Result<PurchaseRecord> PayByCard(const PurchaseInfo& p);
  // Records a pending payment and answers where to authorise it: `payPage` followed by the
  // payment's ID.
  Result<AlipayRedirect> StartAlipay(const PurchaseInfo& p, const std::string& payPage);
  std::optional<AlipayPayment> FindAlipay(const std::string& id) const;
  // Completes (or cancels) a pending payment; returns where to send the browser back to.
  // not_found for an unknown or finished payment.
  Result<std::string> FinishAlipay(const std::string& id, bool authorised);

 private:
  // The plan that `p` buys, its price checked.
  Result<Plan> CheckPurchase(const PurchaseInfo& p) const;
  // Adds the purchase's time, and the referral bonuses on a first purchase, into `next`.
  void Credit(ServiceState& next, const PurchaseRecord& r) const;

  StateStore& store_;
  Accounts& accounts_;
  PaymentOptions opt_;
};

}  // namespace mv::refsvc
