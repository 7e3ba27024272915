/*
 * Sells plans and keeps the purchase history in the shared StateStore. A purchase is first checked
 * against the configured plans; a card payment is then recorded and credited in one step, while an
 * Alipay payment is recorded as pending by StartAlipay and credited only when FinishAlipay
 * authorises it. Each change is made on a copy of the state and handed to Commit whole, so record,
 * credit and bonuses go in together or an error is returned.
 */
#include "refservice/payments.hpp"

#include "net/url.hpp"
#include "proto/utils.hpp"

#include <algorithm>

namespace mv::refsvc {
namespace {

// Plan times are in seconds: 30 * kDay is 2592000, and a year's 31536000 still fits the int32 that
// purchase records hold.
constexpr std::int64_t kDay = 86400;

Error BadRequest(std::string text) { return Error::Status(400, std::move(text)); }

}  // namespace

std::vector<Plan> DefaultPlans() {
  return {
      Plan{"1 month", 30 * kDay, {{"usd", 499}, {"cny", 3000}}},
      Plan{"3 months", 90 * kDay, {{"usd", 1299}, {"cny", 8000}}},
      Plan{"1 year", 365 * kDay, {{"usd", 4499}, {"cny", 28000}}},
  };
}

Payments::Payments(StateStore& store, Accounts& accounts, PaymentOptions opt)
    : store_(store), accounts_(accounts), opt_(std::move(opt)) {}

std::vector<PurchaseRecord> Payments::History(const Account& a) const {
  std::vector<PurchaseRecord> out;
  if (!a.user) return out;
  for (const auto& r : store_.get().Purchases)
    if (r.Username == a.id) out.push_back(r);
  return out;
}

Result<Plan> Payments::CheckPurchase(const PurchaseInfo& p) const {
  if (!accounts_.HasUser(p.Username)) return Fail(BadRequest("unknown user"));
  auto plan = std::find_if(opt_.plans.begin(), opt_.plans.end(),
                           [&](const Plan& pl) { return pl.Name == p.SubscriptionPlan; });
  if (plan == opt_.plans.end()) return Fail(BadRequest("unknown plan"));
  // With the default plans, "1 month" in usd passes only with a price of 499 and a time of
  // 2592000.
  auto price = plan->Price.find(p.Currency);
  // The browser sends the figures it showed; anything else is a stale or altered page.
  if (price == plan->Price.end() || price->second != p.Price || plan->Time != p.SubscriptionTime)
    return Fail(BadRequest("price does not match the plan"));
  return *plan;
}

// Works on the caller's uncommitted copy. `r` must not refer into next.Purchases, because the
// bonus records are appended there while `r` is still being read.
void Payments::Credit(ServiceState& next, const PurchaseRecord& r) const {
  const std::int64_t now = accounts_.Now();
  StoredUser& buyer = next.Users[r.Username];
  buyer.CreditUntil = ExtendCredit(buyer.CreditUntil, r.Time, now);
  if (buyer.ReferredBy.empty() || buyer.BonusPaid) return;
  // Set before the referrer is looked up: if that user no longer exists, the bonus counts as used
  // and neither side gets one.
  buyer.BonusPaid = true;
  auto referrer = next.Users.find(buyer.ReferredBy);
  if (referrer == next.Users.end()) return;
  const auto bonus = static_cast<std::int32_t>(opt_.referralBonus.count());
  for (auto [user, note] : {std::pair{&referrer->second, kNoteReferralBonus},
                            std::pair{&buyer, kNoteRefereeBonus}}) {
    user->CreditUntil = ExtendCredit(user->CreditUntil, bonus, now);
    // Each bonus appears in its user's history as a purchase at price 0. The username in the ID
    // keeps the two records of one purchase apart.
    next.Purchases.push_back(PurchaseRecord{now, r.ID + "-bonus-" + user->Username, user->Username,
                                            r.Plan, bonus, 0, r.Currency,
                                            std::string(kStatusSucceeded), std::string(note)});
  }
}

Result<PurchaseRecord> Payments::PayByCard(const PurchaseInfo& p) {
  auto plan = CheckPurchase(p);
  if (!plan) return Fail(plan.error());
  if (p.PurchaseID.empty()) return Fail(BadRequest("no payment source"));
  const auto& done = store_.get().Purchases;
  // The scan covers every user's records, so a payment source works once in the whole service, not
  // once per user.
  if (std::any_of(done.begin(), done.end(), [&](const auto& r) { return r.ID == p.PurchaseID; }))
    return Fail(BadRequest("payment source already used"));
  PurchaseRecord r{accounts_.Now(), p.PurchaseID, p.Username, plan->Name,
                   static_cast<std::int32_t>(plan->Time), p.Price, p.Currency,
                   std::string(kStatusSucceeded), ""};
  ServiceState next = store_.get();
  next.Purchases.push_back(r);
  Credit(next, r);
  if (auto c = store_.Commit(std::move(next)); !c) return Fail(c.error());
  return r;
}

Result<AlipayRedirect> Payments::StartAlipay(const PurchaseInfo& p, const std::string& payPage) {
  auto plan = CheckPurchase(p);
  if (!plan) return Fail(plan.error());
  auto back = http::Url::Parse(p.ReturnUrl);
  // The browser is sent there afterwards: only a web address will do.
  if (!back || (back->scheme != "http" && back->scheme != "https") || back->host.empty())
    return Fail(BadRequest("return_url must be an http or https URL"));
  auto token = RandomToken(24);
  if (!token) return Fail(token.error());
  const std::string id = "alipay_" + *token;
  ServiceState next = store_.get();
  // The size is read before the append and is therefore the new record's index: with 5 records
  // stored, the new one is number 5. Purchases must only ever grow at the end, or these indexes
  // would point at the wrong record.
  next.Alipay[id] = PendingAlipay{p.ReturnUrl, next.Purchases.size()};
  next.Purchases.push_back(PurchaseRecord{accounts_.Now(), id, p.Username, plan->Name,
                                          static_cast<std::int32_t>(plan->Time), p.Price,
                                          p.Currency, std::string(kStatusPending), ""});
  if (auto c = store_.Commit(std::move(next)); !c) return Fail(c.error());
  // No time has been credited yet. The ID is appended directly, so `payPage` has to end where the
  // value of the "id" query parameter begins.
  return AlipayRedirect{"", p.ReturnUrl, "pending", payPage + http::QueryEscape(id)};
}

std::optional<AlipayPayment> Payments::FindAlipay(const std::string& id) const {
  const ServiceState& s = store_.get();
  auto it = s.Alipay.find(id);
  // An index past the end is treated like an unknown ID instead of being read.
  if (it == s.Alipay.end() || it->second.Record >= s.Purchases.size()) return std::nullopt;
  const PurchaseRecord& r = s.Purchases[it->second.Record];
  return AlipayPayment{r, it->second.ReturnUrl, r.Status == kStatusPending};
}

Result<std::string> Payments::FinishAlipay(const std::string& id, bool authorised) {
  auto pay = FindAlipay(id);
  // The pending check makes finishing a one-time act: a form posted twice gets not_found the
  // second time, and the plan's time is not added again.
  if (!pay || !pay->pending) return Fail(Error::NotFound("no pending payment " + id));
  ServiceState next = store_.get();
  PurchaseRecord& r = next.Purchases[next.Alipay[id].Record];
  r.Status = authorised ? kStatusSucceeded : kStatusCanceled;
  // The record keeps its place in the history but now carries the time of completion, not of the
  // start.
  r.When = accounts_.Now();
  // A copy, because Credit may append to next.Purchases, and that can invalidate `r`.
  const PurchaseRecord done = r;
  if (authorised) Credit(next, done);
  if (auto c = store_.Commit(std::move(next)); !c) return Fail(c.error());
  return pay->returnUrl;
}

}  // namespace mv::refsvc
