// Page rendering: templates from the archive, the helper table, the credit banner, the
// language selector, and the replies the pages' scripts read.
#include "base/log.hpp"
#include "base/version.hpp"
#include "model/error_status.hpp"
#include "webui/web_ui.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/field.hpp>

#include <array>
#include <utility>
#include <variant>

namespace mv {

namespace {

namespace beast_http = boost::beast::http;

constexpr std::string_view kNil = "<nil>";

// A printf argument for one template value; strings and trusted HTML print as their text.
FmtArg ArgOf(const TemplateValue& value) {
  return std::visit(
      [](const auto& x) -> FmtArg {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, TrustedHtml>) return FmtArg(x.html);
        else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> ||
                           std::is_same_v<T, double> || std::is_same_v<T, std::string>)
          return FmtArg(x);
        else return FmtArg(kNil);
      },
      value.v);
}

const std::string* StringOf(const TemplateValue& value) {
  if (auto* s = std::get_if<std::string>(&value.v)) return s;
  if (auto* h = std::get_if<TrustedHtml>(&value.v)) return &h->html;
  return nullptr;
}

// A helper that takes no arguments and returns what `f` gives.
template <class F>
TemplateHelper Nullary(std::string name, F f) {
  return [name = std::move(name), f = std::move(f)](std::span<const TemplateValue> args) -> Result<TemplateValue> {
    if (!args.empty()) return Fail(Error::Other(Sprintf("%s: takes no arguments", name)));
    return TemplateValue(f());
  };
}

}  // namespace

std::string helper_status(WebUIClient& client, std::int64_t expiration) {
  if (expiration >= kBannerThreshold) return "";
  if (expiration == 0) return "<span class=\"text-danger\">[" + client.T("T_DESC_EXPIRED") + "]</span>";
  // Whole days, truncated toward zero: -1 (not learned) reads as 0 days.
  const std::int64_t days = expiration / 86400;
  return "<span class=\"text-warning\">[" + client.T("T_DESC_EXPIRING", days) + "]</span>";
}

std::string helper_langSelector(WebUIClient& client) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kLanguages = {{
      {"en_US", "I_LANG_EN_US"},
      {"zh_CN", "I_LANG_ZH_CN"},
  }};
  const std::string current = client.CurrentLocale();
  std::string out = "<select id=\"langselector\">";
  for (const auto& [locale, label] : kLanguages) {
    out += Sprintf("<option value=\"%s\" %s> %s </option>", locale, locale == current ? "selected" : "",
                   client.T(label));
  }
  out += "</select>";
  return out;
}

std::string errorMessage(WebUIClient& client, const Error& err) {
  // The texts of the statuses the user can cause are locale keys; other statuses have none.
  if (auto status = ErrorStatus::Of(err)) return client.T(status->Error());
  return client.T("I_ERR_UNKNOWN");
}

awaitable<void> writeRetData(http::ResponseWriter& w, const retData& data) {
  // Plain text, not JSON: the pages' scripts parse the reply themselves.
  w.header().set(beast_http::field::content_type, "text/plain; charset=utf-8");
  co_await w.Write(EncodeJson(data));
}

TemplateHelpers webUI::helpers(std::shared_ptr<const PageState> page) {
  TemplateHelpers h;
  h["h_unescaped"] = [](std::span<const TemplateValue> args) -> Result<TemplateValue> {
    const std::string* s = args.size() == 1 ? StringOf(args[0]) : nullptr;
    if (!s) return Fail(Error::Other("h_unescaped: wants one string"));
    return TemplateValue(TrustedHtml{*s});
  };
  h["h_i18n"] = [this](std::span<const TemplateValue> args) -> Result<TemplateValue> {
    const std::string* key = args.empty() ? nullptr : StringOf(args[0]);
    if (!key) return Fail(Error::Other("h_i18n: wants a locale key"));
    std::string text = client_.Translation(*key);
    if (args.size() == 1 || text.empty()) return TemplateValue(std::move(text));
    std::vector<FmtArg> fmtArgs;
    for (const auto& a : args.subspan(1)) fmtArgs.push_back(ArgOf(a));
    return TemplateValue(SprintfArgs(text, fmtArgs));
  };
  h["h_base"] = Nullary("h_base", [this] { return base_; });
  h["h_version"] = Nullary("h_version", [] { return std::string(kClientVersion); });
  h["h_status"] = Nullary("h_status", [this, page] { return helper_status(client_, page->expiration); });
  h["h_isuser"] = Nullary("h_isuser", [this] { return client_.isUser(); });
  h["h_username"] = Nullary("h_username", [this] {
    auto user = client_.GetUser();
    return user ? user->Username : client_.T("I_UNREGISTERED_USER");
  });
  h["h_langselector"] = Nullary("h_langselector", [this] { return helper_langSelector(client_); });
  h["h_purchasehistorytable"] = Nullary("h_purchasehistorytable", [this, page] {
    return helper_purchaseHistoryTable(client_, page->purchases);
  });
  h["h_accountprofile"] = Nullary("h_accountprofile",
                                  [this, page] { return helper_accountProfile(client_, page->expiration); });
  return h;
}

Result<TemplateSet> webUI::getPageTemplate(std::string name, std::span<const std::string> files,
                                           std::shared_ptr<const PageState> page) {
  std::string text;
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto content = client_.Get(files[i]);
    if (!content) {
      Log("error to get page: %s", content.error());
      return Fail(content.error());
    }
    if (i > 0) text += '\n';
    text += *content;
  }
  return TemplateSet::Parse(std::move(name), text, helpers(std::move(page)));
}

awaitable<std::int64_t> webUI::pageCredit() {
  using namespace asio::experimental::awaitable_operators;
  // The query is a child of this wait: when the timer ends first, the query is cancelled
  // (its connections closed) before this returns.
  asio::steady_timer timer(co_await asio::this_coro::executor, opt_.creditWait);
  auto got = co_await (client_.getExpiration() || timer.async_wait(asio::use_awaitable));
  if (got.index() == 0 && std::get<0>(got) >= 0) lastCredit_ = std::get<0>(got);
  else Log("credit query: no answer, the page shows the last credit learned");
  co_return lastCredit_;
}

webuiHandler webUI::commonHandler(std::string name, std::vector<std::string> files, TemplateValue data,
                                  PagePrepare prepare) {
  return [this, name = std::move(name), files = std::move(files), data = std::move(data),
          prepare = std::move(prepare)](http::ResponseWriter& w, http::Request&) -> awaitable<void> {
    auto page = std::make_shared<PageState>();
    auto set = getPageTemplate(name, files, page);
    if (!set) {
      Log("error to get template: %s", set.error());
      co_await http::ErrorReply(w, "Internal Server Error", 500);
      co_return;
    }
    // Helpers run synchronously, so what they need of the control server is asked first.
    page->expiration = co_await pageCredit();
    if (prepare) co_await prepare(*page);
    std::string out;
    auto done = set->Execute("base", data, out);
    w.header().set(beast_http::field::content_type, "text/html; charset=utf-8");
    // On an error the part already rendered goes out as it is, and nothing more.
    co_await w.Write(out);
    if (!done) Log("error executing template: %s", done.error());
  };
}

}  // namespace mv
