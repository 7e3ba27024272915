// The account pages and endpoints: sign-in, sign-up, sign-out, the profile and the password
// change. Whether someone is signed in is whether the database holds a user; every change
// stores what the control server returned and restarts the backend for the new identity.
#include "base/log.hpp"
#include "webui/html_escape.hpp"
#include "webui/web_ui.hpp"

namespace mv {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

constexpr std::string_view kRow = "<div class=\"row\">";
constexpr std::string_view kLeadCell = "<div class=\"col-lg-2\"><p class=\"lead\">";
constexpr std::string_view kEndCell = "</p></div>";

}  // namespace

std::string helper_profileTimeCredit(WebUIClient& client, std::int64_t expiration) {
  // Whole days, truncated toward zero: -1 (not learned) reads as 0 days.
  const std::int64_t days = expiration / kSecondsPerDay;
  std::string out(kRow);
  out += std::string(kLeadCell) + client.T("I_LABEL_CREDIT_LEFT") + std::string(kEndCell);
  out += std::string(kLeadCell) + client.T("I_CREDIT_FORMAT", days) + std::string(kEndCell);
  out += "</div>";
  return out;
}

std::string helper_profileReferral(WebUIClient& client) {
  std::string out(kRow);
  out += std::string(kLeadCell) + client.T("I_LABEL_REFERRAL_CODE") + std::string(kEndCell);
  if (auto user = client.GetUser()) {
    // The code comes from the control server: text, never markup.
    out += std::string(kLeadCell) + EscapeHtml(user->RefCode) + std::string(kEndCell);
    out += "<div class=\"col-lg-8\"><p class=\"text-muted\">" + client.T("I_DESC_REFERRAL_CODE") +
           std::string(kEndCell);
  }
  out += "</div>";
  return out;
}

std::string helper_accountProfile(WebUIClient& client, std::int64_t expiration) {
  return helper_profileTimeCredit(client, expiration) + helper_profileReferral(client);
}

awaitable<void> webUI::accountEntry(http::ResponseWriter& w, http::Request& r) {
  if (client_.isUser()) {
    co_await redirect(w, "payment/purchase");
    co_return;
  }
  auto render = commonHandler("account_entry", {"web/base.html", "web/account_entry.html"}, TemplateValue{});
  co_await render(w, r);
}

awaitable<void> webUI::accountProfile(http::ResponseWriter& w, http::Request& r) {
  if (!client_.isUser()) {
    co_await redirect(w, "account/entry");
    co_return;
  }
  auto render = commonHandler("account_profile", {"web/base.html", "web/sidebar.html", "web/account_profile.html"},
                              TemplateValue{});
  co_await render(w, r);
}

awaitable<void> webUI::accountPassword(http::ResponseWriter& w, http::Request& r) {
  if (!client_.isUser()) {
    co_await redirect(w, "account/entry");
    co_return;
  }
  auto render = commonHandler("account_password",
                              {"web/base.html", "web/sidebar.html", "web/account_password.html"}, TemplateValue{});
  co_await render(w, r);
}

awaitable<void> webUI::accountChanged(http::ResponseWriter& w, const RegUser& user) {
  // The user's answer does not depend on the store: the control server has made the change.
  if (auto saved = co_await client_.SaveUser(user); !saved) Log("error saving user: %s", saved.error());
  client_.reconnect();
  const retData reply{0, "", ""};
  co_await writeRetData(w, reply);
}

awaitable<void> webUI::accountSignIn(http::ResponseWriter& w, http::Request& r) {
  auto data = co_await readJsonBody<UserAuthInfo>(r);
  if (!data) {
    co_await http::ErrorReply(w, std::string(kBadBodyText), 400);
    co_return;
  }
  auto user = co_await client_.UserAuth(std::move(data->Username), std::move(data->Password));
  if (!user) {
    Log("user auth error: %s", user.error());
    const retData reply{-1, errorMessage(client_, user.error()), ""};
    co_await writeRetData(w, reply);
    co_return;
  }
  co_await accountChanged(w, *user);
}

awaitable<void> webUI::accountSignUp(http::ResponseWriter& w, http::Request& r) {
  auto data = co_await readJsonBody<signUpData>(r);
  if (!data) {
    co_await http::ErrorReply(w, std::string(kBadBodyText), 400);
    co_return;
  }
  if (data->Password != data->Password2) {
    const retData reply{-1, client_.T("I_ERR_PASSWORD_MISMATCH"), ""};
    co_await writeRetData(w, reply);
    co_return;
  }
  auto user = co_await client_.UserReg(std::move(data->Username), std::move(data->Password),
                                       std::move(data->Referee));
  if (!user) {
    Log("user reg error: %s", user.error());
    const retData reply{-1, errorMessage(client_, user.error()), ""};
    co_await writeRetData(w, reply);
    co_return;
  }
  co_await accountChanged(w, *user);
}

awaitable<void> webUI::accountResetPwd(http::ResponseWriter& w, http::Request& r) {
  auto data = co_await readJsonBody<pwdResetData>(r);
  if (!data) {
    co_await http::ErrorReply(w, std::string(kBadBodyText), 400);
    co_return;
  }
  if (data->Newpwd != data->Newpwd2) {
    const retData reply{-1, client_.T("I_ERR_PASSWORD_MISMATCH"), ""};
    co_await writeRetData(w, reply);
    co_return;
  }
  auto stored = client_.GetUser();
  if (!stored) {
    // Signed out meanwhile (in another tab): the profile sends the browser to the sign-in page.
    co_await redirect(w, "account/profile");
    co_return;
  }
  UserResetPwdInfo info{stored->Username, std::move(data->Oldpwd), std::move(data->Newpwd)};
  auto user = co_await client_.PasswordReset(std::move(info));
  if (!user) {
    Log("reset password error: %s", user.error());
    const retData reply{-1, errorMessage(client_, user.error()), ""};
    co_await writeRetData(w, reply);
    co_return;
  }
  co_await accountChanged(w, *user);
}

awaitable<void> webUI::accountSignOut(http::ResponseWriter& w, http::Request&) {
  // The device and its proxy list stay: after the restart the client goes on anonymously.
  co_await client_.CleanUser();
  co_await client_.CleanUserProxyInfo();
  client_.reconnect();
  co_await redirect(w, "account/profile");
}

}  // namespace mv
