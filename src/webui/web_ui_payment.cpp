// The payment pages and endpoints: the purchase page and its plan list, the purchase
// history, and the two ways to pay. Card data never reaches the client: the browser hands
// the payment provider's source identifiers over, and the client relays them with the
// purchase choice to the control server.
#include "base/log.hpp"
#include "net/url.hpp"
#include "webui/html_escape.hpp"
#include "webui/web_ui.hpp"

#include <boost/beast/http/field.hpp>

#include <cctype>
#include <ctime>

namespace mv {

namespace {

namespace beast_http = boost::beast::http;

constexpr std::int64_t kSecondsPerDay = 86400;

// "990" cents as "9.90".
std::string Amount(std::int32_t cents) { return Sprintf("%.2f", static_cast<double>(cents) / 100); }

std::string Cell(const std::string& text) { return "<td>" + EscapeHtml(text) + "</td>"; }

// Where the browser is sent next must be a web page: a "javascript:" address from the
// control server would run in the UI's own origin.
bool IsWebAddress(const std::string& url) {
  auto u = http::Url::Parse(url);
  return u && (u->scheme == "http" || u->scheme == "https") && !u->host.empty();
}

awaitable<void> LoadPurchases(WebUIClient& client, PageState& page) {
  // An unavailable history shows as an empty table.
  if (auto records = co_await purchaseHistory(client)) page.purchases = std::move(*records);
}

}  // namespace

std::string currencyByLocale(const std::map<std::string, std::int32_t>& prices, std::string_view locale) {
  const std::string preferred = locale == "zh_CN" ? "cny" : "usd";
  if (prices.contains(preferred)) return preferred;
  return prices.empty() ? std::string() : prices.begin()->first;
}

std::string i18nCurrency(WebUIClient& client, std::string_view code) {
  std::string key = "I_CURRENCY_" + std::string(code);
  for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return client.T(key);
}

std::vector<purchasePlanHelper> getPurchasePlanHelper(WebUIClient& client, const std::vector<Plan>& plans) {
  const std::string locale = client.CurrentLocale();
  std::vector<purchasePlanHelper> out;
  for (const Plan& plan : plans) {
    std::string currency = currencyByLocale(plan.Price, locale);
    if (currency.empty()) continue;  // nothing to pay it with
    purchasePlanHelper h;
    h.Name = plan.Name;
    h.Time = plan.Time;
    h.Price = plan.Price.at(currency);
    h.CurrencyLabel = i18nCurrency(client, currency);
    h.Currency = std::move(currency);
    h.Label = client.T("I_LABEL_PURCHASE_OPTION_FORMAT", Amount(h.Price), h.CurrencyLabel,
                       Sprintf("%d", h.Time / kSecondsPerDay));
    out.push_back(std::move(h));
  }
  return out;
}

awaitable<Result<std::vector<PurchaseRecord>>> purchaseHistory(WebUIClient& client) {
  auto user = client.GetUser();
  if (!user) co_return Fail(user.error());
  co_return co_await client.PaymentHistory(user->CtrlCookie);
}

std::string formatLocalTime(std::int64_t when, std::string_view pattern) {
  const auto t = static_cast<std::time_t>(when);
  std::tm local{};
  if (pattern.empty() || !localtime_r(&t, &local)) return "";
  const std::string fmt(pattern);
  // strftime reports 0 both for a buffer too small and for an empty result: grow a few times.
  for (std::size_t size = 64 + 4 * fmt.size(); size <= 4096; size *= 4) {
    std::string out(size, '\0');
    const std::size_t n = std::strftime(out.data(), out.size(), fmt.c_str(), &local);
    if (n > 0) {
      out.resize(n);
      return out;
    }
  }
  return "";
}

std::string helper_purchaseRecordRow(WebUIClient& client, const PurchaseRecord& record) {
  std::string out = "<tr>";
  out += Cell(formatLocalTime(record.When, client.T("I_DATE_FORMAT")));
  out += Cell(Sprintf("%s %s", Amount(record.Price), i18nCurrency(client, record.Currency)));
  out += Cell(client.T("I_CREDIT_FORMAT", record.Time / kSecondsPerDay));
  // Status and note are locale keys; anything else shows as an empty cell.
  out += Cell(client.T(record.Status));
  out += Cell(client.T(record.Note));
  out += "</tr>";
  return out;
}

std::string helper_purchaseHistoryTable(WebUIClient& client, const std::vector<PurchaseRecord>& records) {
  if (records.empty()) return "";
  std::string out = "<thead><tr>";
  for (const char* key : {"I_TABLE_PURCHASE_HISTORY_H_WHEN", "I_TABLE_PURCHASE_HISTORY_H_AMOUNT",
                          "I_TABLE_PURCHASE_HISTORY_H_TIME", "I_TABLE_PURCHASE_HISTORY_H_STATUS",
                          "I_TABLE_PURCHASE_HISTORY_H_NOTE"})
    out += "<th>" + client.T(key) + "</th>";
  out += "</tr></thead><tbody>";
  for (const PurchaseRecord& r : records) out += helper_purchaseRecordRow(client, r);
  out += "</tbody>";
  return out;
}

awaitable<void> webUI::paymentPurchase(http::ResponseWriter& w, http::Request& r) {
  if (!client_.isUser()) {
    co_await redirect(w, "account/entry");
    co_return;
  }
  auto key = co_await client_.StripeKey();
  if (!key) {
    Log("error to get stripe key: %s", key.error());
    co_await http::ErrorReply(w, "Internal Server Error", 500);
    co_return;
  }
  // The template writes the key into the page's script as an escaped string literal.
  auto render = commonHandler("payment_purchase",
                              {"web/base.html", "web/sidebar.html", "web/payment_purchase.html"},
                              TemplateRecord{{"StripeKey", std::move(*key)}});
  co_await render(w, r);
}

awaitable<void> webUI::purchasePlan(http::ResponseWriter& w, http::Request&) {
  auto plans = co_await client_.PaymentPlan();
  if (!plans) {
    Log("error to get payment plan: %s", plans.error());
    co_await http::ErrorReply(w, "Internal Server Error", 500);
    co_return;
  }
  const auto options = getPurchasePlanHelper(client_, *plans);
  // Plain text: the page parses the reply itself; no option at all is the literal null.
  const std::string body = options.empty() ? std::string("null") : EncodeJson(options);
  w.header().set(beast_http::field::content_type, "text/plain; charset=utf-8");
  co_await w.Write(body);
}

awaitable<void> webUI::paymentHistory(http::ResponseWriter& w, http::Request& r) {
  if (!client_.isUser()) {
    co_await redirect(w, "account/entry");
    co_return;
  }
  auto render = commonHandler("payment_history", {"web/base.html", "web/sidebar.html", "web/payment_history.html"},
                              TemplateValue{}, [this](PageState& page) { return LoadPurchases(client_, page); });
  co_await render(w, r);
}

awaitable<void> webUI::stripeCard(http::ResponseWriter& w, http::Request& r) {
  auto info = co_await readJsonBody<PurchaseInfo>(r);
  if (!info) {
    co_await http::ErrorReply(w, std::string(kBadBodyText), 400);
    co_return;
  }
  auto user = client_.GetUser();
  if (!user) {
    // Signed out meanwhile: the profile sends the browser to the sign-in page.
    const retData reply{0, "", routePath("account/profile")};
    co_await writeRetData(w, reply);
    co_return;
  }
  // The purchase names the user; no credential goes with a payment.
  info->Username = user->Username;
  auto paid = co_await client_.StripeCard(std::move(*info));
  if (!paid) {
    const retData reply{-1, Sprintf("payment fail: %s", paid.error()), ""};
    co_await writeRetData(w, reply);
    co_return;
  }
  // The backend fetches a proxy list and credential that know of the new credit.
  client_.reconnect();
  const retData reply{0, "", routePath("payment/history")};
  co_await writeRetData(w, reply);
}

awaitable<void> webUI::stripeAlipay(http::ResponseWriter& w, http::Request& r) {
  auto info = co_await readJsonBody<PurchaseInfo>(r);
  if (!info) {
    co_await http::ErrorReply(w, std::string(kBadBodyText), 400);
    co_return;
  }
  auto user = client_.GetUser();
  if (!user) {
    const retData reply{0, "", routePath("account/profile")};
    co_await writeRetData(w, reply);
    co_return;
  }
  info->Username = user->Username;
  // The provider sends the browser back to the history page once the user has decided.
  info->ReturnUrl = Sprintf("%spayment/history", base_);
  auto flow = co_await client_.StripeAlipay(std::move(*info));
  if (flow && !IsWebAddress(flow->Url))
    flow = Fail(Error::Other(Sprintf("the authorisation page is not a web address: %q", flow->Url)));
  if (!flow) {
    const retData reply{-1, Sprintf("payment fail: %s", flow.error()), ""};
    co_await writeRetData(w, reply);
    co_return;
  }
  const retData reply{0, "", flow->Url};
  co_await writeRetData(w, reply);
}

}  // namespace mv
