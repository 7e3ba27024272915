// The account pages and endpoints over real HTTP against a scripted client: what reaches the
// control server, what is stored, when the backend restarts, and what the page is told.
#include "base/log.hpp"
#include "model/error_status.hpp"
#include "support/run.hpp"
#include "webui/fake_client.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace mv {
namespace {

using mvtest::FakeClient;
using mvtest::Fetch;
using Calls = std::vector<std::vector<std::string>>;

const std::string kBadBody = std::string(kBadBodyText) + "\n";
const std::string kOk = R"({"Retcode":0,"Errmsg":"","Redirect":""})";
const std::string kMismatch = R"({"Retcode":-1,"Errmsg":"Confirm password mismatch","Redirect":""})";
const std::string kWrongPwd = R"({"Retcode":-1,"Errmsg":"Wrong username or password","Redirect":""})";
const std::string kUserExists = R"({"Retcode":-1,"Errmsg":"Username already taken","Redirect":""})";
const std::string kUnknown = R"({"Retcode":-1,"Errmsg":"Something wrong :(","Redirect":""})";

const RegUser kStored{.Username = "bob", .RefCode = "OLD", .CtrlCookie = {.Value = "old"}};
const RegUser kReturned{.Username = "alice", .RefCode = "NEW", .CtrlCookie = {.Value = "new"}};

FakeClient AccountClient() {
  FakeClient c;
  c.translations["I_ERR_PASSWORD_MISMATCH"] = "Confirm password mismatch";
  c.translations["I_ERR_WRONG_USER_PWD"] = "Wrong username or password";
  c.translations["I_ERR_USER_EXIST"] = "Username already taken";
  c.translations["I_LABEL_CREDIT_LEFT"] = "Time Credit Left";
  c.translations["I_CREDIT_FORMAT"] = "%d days";
  c.translations["I_LABEL_REFERRAL_CODE"] = "Referral Code";
  c.translations["I_DESC_REFERRAL_CODE"] = "Refer & earn";
  c.ctrlAnswer = kReturned;
  return c;
}

// One request to the UI's `path`; "BASE/" in the Location header stands for "/<prefix>/".
struct Exchange {
  int status = 0;
  std::string body;
  std::string location;
  std::string contentType;
};

Exchange Send(FakeClient& client, const std::string& method, const std::string& path, const std::string& body = "") {
  Exchange out;
  mvtest::Run([&](Executor ex) -> awaitable<void> {
    FrontEvents events(ex);
    webUI ui(ex, client, events);
    auto started = ui.start("127.0.0.1:19180");
    EXPECT_TRUE(started);
    if (started) {
      std::vector<std::pair<std::string, std::string>> fields;
      if (method == "POST") fields.emplace_back("Content-Type", "application/json; charset=utf-8");
      auto f = co_await Fetch(http::Transport::Make(), method, ui.base() + path, fields, body);
      if (f) {
        out.status = f->status;
        out.body = f->body;
        out.contentType = f->field("Content-Type");
        out.location = f->field("Location");
        const std::string p = "/" + ui.prefix() + "/";
        if (out.location.starts_with(p)) out.location.replace(0, p.size(), "BASE/");
      } else {
        ADD_FAILURE() << path << ": " << f.error().message;
      }
    }
    co_await ui.Stop();
    co_await events.Close();
  });
  return out;
}

// A POST to a form endpoint and everything it may change.
struct FormCase {
  std::string name;
  std::string path;
  std::string body;
  std::function<void(FakeClient&)> setup;  // before the request; may be empty
  int status;
  std::string reply;     // the body, or the Location of a redirect
  Calls calls;           // what reached the control server
  std::optional<std::string> userAfter;  // the stored user's name afterwards
  int reconnects;
  std::string log;  // a line the handler logs, if any
};

void RunForm(const FormCase& c) {
  FakeClient client = AccountClient();
  if (c.setup) c.setup(client);
  LogCapture log;
  const Exchange x = Send(client, "POST", c.path, c.body);
  EXPECT_EQ(x.status, c.status) << c.name;
  if (x.status == 303) {
    EXPECT_EQ(x.location, c.reply) << c.name;
  } else {
    EXPECT_EQ(x.body, c.reply) << c.name;
  }
  if (x.status == 200) {
    EXPECT_EQ(x.contentType, "text/plain; charset=utf-8") << c.name;
  }
  EXPECT_EQ(client.ctrlCalls, c.calls) << c.name;
  EXPECT_EQ(client.user ? std::optional(client.user->Username) : std::nullopt, c.userAfter) << c.name;
  EXPECT_EQ(client.reconnects, c.reconnects) << c.name;
  if (!c.log.empty()) {
    EXPECT_TRUE(log.Contains(c.log)) << c.name << ": " << c.log;
  }
}

auto SignedIn = [](FakeClient& c) { c.user = kStored; };
auto Answers = [](Error err) { return [err](FakeClient& c) { c.ctrlAnswer = Fail(err); }; };
auto SignedInAnswering = [](Error err) {
  return [err](FakeClient& c) {
    c.user = kStored;
    c.ctrlAnswer = Fail(err);
  };
};

TEST(WebUIAccount, SignIn) {
  const FormCase cases[] = {
      {"success stores the returned user and restarts", "account/signin",
       R"({"username":"alice","password":"pw"})", nullptr, 200, kOk, {{"UserAuth", "alice", "pw"}}, "alice", 1, ""},
      {"member names in capitals", "account/signin", R"({"USERNAME":"alice","PassWord":"pw"})", nullptr, 200, kOk,
       {{"UserAuth", "alice", "pw"}}, "alice", 1, ""},
      {"wrong password keeps the stored state", "account/signin", R"({"username":"alice","password":"x"})",
       SignedInAnswering(ErrorStatus{kStatusWrongUserPwd}), 200, kWrongPwd, {{"UserAuth", "alice", "x"}}, "bob", 0,
       "user auth error: I_ERR_WRONG_USER_PWD"},
      {"transport failure", "account/signin", R"({"username":"alice","password":"x"})",
       Answers(Error::Other("all transport failed")), 200, kUnknown, {{"UserAuth", "alice", "x"}}, std::nullopt, 0,
       "user auth error: all transport failed"},
      {"a status without a text for the user", "account/signin", R"({"username":"a","password":"b"})",
       Answers(ErrorStatus{kStatusInvalidCookie}), 200, R"({"Retcode":-1,"Errmsg":"","Redirect":""})",
       {{"UserAuth", "a", "b"}}, std::nullopt, 0, ""},
      {"not JSON", "account/signin", "username=alice", nullptr, 400, kBadBody, {}, std::nullopt, 0, ""},
      {"a member of the wrong type", "account/signin", R"({"username":"alice","password":5})", nullptr, 400,
       kBadBody, {}, std::nullopt, 0, ""},
  };
  for (const auto& c : cases) RunForm(c);
}

TEST(WebUIAccount, SignUp) {
  const FormCase cases[] = {
      {"success with a referral code", "account/signup",
       R"({"username":"alice","password":"pw","password2":"pw","referee":"R9"})", nullptr, 200, kOk,
       {{"UserReg", "alice", "pw", "R9"}}, "alice", 1, ""},
      {"confirmation differing in letter case only", "account/signup",
       R"({"username":"alice","password":"Secret","password2":"secret"})", nullptr, 200, kMismatch, {},
       std::nullopt, 0, ""},
      {"confirmation with a trailing byte", "account/signup",
       R"({"username":"alice","password":"pw","password2":"pw\u0000"})", nullptr, 200, kMismatch, {}, std::nullopt,
       0, ""},
      {"empty passwords that match go to the server", "account/signup", R"({"username":"alice"})", nullptr, 200,
       kOk, {{"UserReg", "alice", "", ""}}, "alice", 1, ""},
      {"name taken", "account/signup", R"({"Username":"alice","Password":"pw","Password2":"pw"})",
       Answers(ErrorStatus{kStatusUserExist}), 200, kUserExists, {{"UserReg", "alice", "pw", ""}}, std::nullopt, 0,
       "user reg error: I_ERR_USER_EXIST"},
      {"not an object", "account/signup", "[1]", nullptr, 400, kBadBody, {}, std::nullopt, 0, ""},
  };
  for (const auto& c : cases) RunForm(c);
}

TEST(WebUIAccount, PasswordChange) {
  const FormCase cases[] = {
      {"success replaces the stored user", "account/password/reset",
       R"({"oldpwd":"old","newpwd":"new","newpwd2":"new"})", SignedIn, 200, kOk,
       {{"PasswordReset", "bob", "old", "new"}}, "alice", 1, ""},
      {"mismatch asks nobody, even signed out", "account/password/reset",
       R"({"oldpwd":"old","newpwd":"new","newpwd2":"New"})", nullptr, 200, kMismatch, {}, std::nullopt, 0, ""},
      {"no stored user", "account/password/reset", R"({"oldpwd":"old","newpwd":"new","newpwd2":"new"})", nullptr,
       303, "BASE/account/profile", {}, std::nullopt, 0, ""},
      {"stored user unreadable", "account/password/reset", R"({"oldpwd":"old","newpwd":"new","newpwd2":"new"})",
       [](FakeClient& c) {
         c.user = kStored;
         c.userUnreadable = true;
       },
       303, "BASE/account/profile", {}, "bob", 0, ""},
      {"wrong current password", "account/password/reset", R"({"OLDPWD":"x","NEWPWD":"new","NEWPWD2":"new"})",
       SignedInAnswering(ErrorStatus{kStatusWrongUserPwd}), 200, kWrongPwd, {{"PasswordReset", "bob", "x", "new"}},
       "bob", 0, "reset password error: I_ERR_WRONG_USER_PWD"},
      {"empty body", "account/password/reset", "", SignedIn, 400, kBadBody, {}, "bob", 0, ""},
  };
  for (const auto& c : cases) RunForm(c);
}

TEST(WebUIAccount, SignOutErasesTheUserAndItsProxiesButKeepsTheDevice) {
  for (bool signedIn : {true, false}) {
    FakeClient client = AccountClient();
    if (signedIn) {
      client.user = kStored;
      client.keys.insert("userProxies");
    }
    const Exchange x = Send(client, "GET", "account/signout");
    EXPECT_EQ(x.status, 303);
    EXPECT_EQ(x.location, "BASE/account/profile");
    EXPECT_FALSE(client.user);
    EXPECT_EQ(client.keys, (std::set<std::string>{"device", "deviceProxies"})) << signedIn;
    EXPECT_EQ(client.reconnects, 1) << signedIn;
    EXPECT_TRUE(client.ctrlCalls.empty());
  }
}

TEST(WebUIAccount, PagesForSignedInUsersOnly) {
  struct Case {
    std::string path;
    bool signedIn;
    int status;
    std::string location;
  } cases[] = {
      {"account/profile", false, 303, "BASE/account/entry"},
      {"account/password", false, 303, "BASE/account/entry"},
      {"account/profile", true, 200, ""},
      {"account/password", true, 200, ""},
      {"account/entry", true, 303, "BASE/payment/purchase"},
  };
  for (const auto& c : cases) {
    FakeClient client = AccountClient();
    if (c.signedIn) client.user = kStored;
    client.files = {
        {"web/base.html", R"({{define "base"}}{{template "sidebar" .}}|{{template "content" .}}{{end}})"},
        {"web/sidebar.html", R"({{define "sidebar"}}menu{{end}})"},
        {"web/account_profile.html", R"({{define "content"}}profile{{end}})"},
        {"web/account_password.html", R"({{define "content"}}password{{end}})"},
    };
    const Exchange x = Send(client, "GET", c.path);
    EXPECT_EQ(x.status, c.status) << c.path;
    EXPECT_EQ(x.location, c.location) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(x.body, "menu|" + c.path.substr(c.path.find('/') + 1)) << c.path;
      EXPECT_EQ(x.contentType, "text/html; charset=utf-8");
    }
    EXPECT_EQ(client.expirationAsked, c.status == 200 ? 1 : 0) << c.path;
  }
}

TEST(WebUIAccount, ProfileRows) {
  const std::string credit0 =
      R"(<div class="row"><div class="col-lg-2"><p class="lead">Time Credit Left</p></div>)"
      R"(<div class="col-lg-2"><p class="lead">0 days</p></div></div>)";
  const std::string labelOnly = R"(<div class="row"><div class="col-lg-2"><p class="lead">Referral Code</p></div></div>)";
  struct Case {
    std::string name;
    std::int64_t expiration;
    std::function<void(FakeClient&)> setup;
    std::string want;
  } cases[] = {
      {"credit not learned, code shown", -1, SignedIn,
       credit0 +
           R"(<div class="row"><div class="col-lg-2"><p class="lead">Referral Code</p></div>)"
           R"(<div class="col-lg-2"><p class="lead">OLD</p></div>)"
           R"(<div class="col-lg-8"><p class="text-muted">Refer & earn</p></div></div>)"},
      {"a hostile code is text", 86399,
       [](FakeClient& c) { c.user = RegUser{.Username = "eve", .RefCode = "<img src=x onerror=alert(1)>&"}; },
       credit0 +
           R"(<div class="row"><div class="col-lg-2"><p class="lead">Referral Code</p></div>)"
           R"(<div class="col-lg-2"><p class="lead">&lt;img src=x onerror=alert(1)&gt;&amp;</p></div>)"
           R"(<div class="col-lg-8"><p class="text-muted">Refer & earn</p></div></div>)"},
      {"user record unreadable", 2 * 86400 + 5,
       [](FakeClient& c) {
         c.user = kStored;
         c.userUnreadable = true;
       },
       R"(<div class="row"><div class="col-lg-2"><p class="lead">Time Credit Left</p></div>)"
       R"(<div class="col-lg-2"><p class="lead">2 days</p></div></div>)" +
           labelOnly},
  };
  for (const auto& c : cases) {
    FakeClient client = AccountClient();
    c.setup(client);
    EXPECT_EQ(helper_accountProfile(client, c.expiration), c.want) << c.name;
    // The same rows, unescaped, on the rendered page.
    client.expirationLeft = c.expiration;
    client.files = {
        {"web/base.html", R"({{define "base"}}{{template "content" .}}{{end}})"},
        {"web/sidebar.html", ""},
        {"web/account_profile.html", R"({{define "content"}}{{h_accountprofile | h_unescaped}}{{end}})"},
    };
    const Exchange x = Send(client, "GET", "account/profile");
    EXPECT_EQ(x.body, c.want) << c.name;
  }
}

}  // namespace
}  // namespace mv
