// Devices, users, credit and proxy lists through a real front.
#include "service_fixture.hpp"
#include "support/run.hpp"

#include "base/json_record.hpp"
#include "model/device_records.hpp"
#include "model/records.hpp"
#include "model/user_records.hpp"

#include <fstream>
#include <sstream>

namespace mvtest {
namespace {

using mv::awaitable;
using mv::Executor;

// 3 * 86400 seconds. The tests use it as the line between the two kinds of credit: a new device
// has less than this left, a newly signed-up user more.
constexpr std::int64_t kThreeDays = 259200;

// The JSON body for /device/auth. It is built from fixed values, so two calls give the same text.
std::string SomeDevice() {
  mv::DevInfo d;
  d.Cpu = std::vector<mv::CpuInfo>(1);
  mv::NicInfo nic;
  nic.Mac = "00:11:22:33:44:55";
  d.Nic = std::vector<mv::NicInfo>{nic};
  return d.String();
}

// A body that does not decode is recorded as a failure, with the reply in the message, but the
// caller goes on with a default T. Callers that depend on the reply therefore check its status
// first.
template <class T>
T Decode(const Reply& r) {
  auto v = mv::DecodeJson<T>(r.body);
  EXPECT_TRUE(v) << r.status << " " << r.body << r.error;
  return v ? *v : T{};
}

std::string Auth(const char* name, const char* password) {
  return mv::UserAuthInfo{name, password}.String();
}
// Without a referee the field is sent empty, which the service accepts. A code it does not know is
// refused with 400.
std::string SignUp(const char* name, const char* password, std::string referee = "") {
  mv::UserRegInfo info;
  info.Username = name;
  info.Password = password;
  info.Referee = std::move(referee);
  return info.String();
}

using AccountsApiTest = ServiceTest;

TEST_F(AccountsApiTest, DeviceGetsCookiesShortCreditAndTheProxyList) {
  mvtest::Run([&](Executor ex) -> awaitable<void> {
    auto s = Start(ex);
    // GoogleTest's own ASSERT macros contain a plain return, which a coroutine may not have, so
    // checks that must end the test body early use CO_ASSERT_TRUE.
    CO_ASSERT_TRUE(s);
    mv::ProxyInfo p{"127.0.0.1:1", "{}", "local", "shadowsocks", "free"};
    s->proxies().SetProxies({p});

    const std::string device = SomeDevice();
    Reply reg = co_await Api(*s, "/device/auth", device);
    CO_ASSERT_TRUE(reg.status == 200);
    auto dev = Decode<mv::RegDevice>(reg);
    EXPECT_FALSE(dev.DeviceId.empty());
    // The types keep the two cookies apart: "device_c" is for the control API on the fronts,
    // "device_p" for the proxy servers. Sending the proxy cookie to the control API gives 460.
    EXPECT_EQ(dev.CtrlCookie.Type, "device_c");
    EXPECT_EQ(dev.ProxyCookie.Type, "device_p");
    EXPECT_NE(dev.CtrlCookie.Value, dev.ProxyCookie.Value);
    EXPECT_GT(dev.RegTime, 0);

    const std::string cookie = dev.CtrlCookie.String();
    Reply exp = co_await Api(*s, "/expiration", cookie);
    CO_ASSERT_TRUE(exp.status == 200);
    auto left = Decode<std::int64_t>(exp);
    // The exact credit is left open because time passes between the two requests. The upper bound
    // is what tells device credit from the longer credit of a user.
    EXPECT_GT(left, 0);
    EXPECT_LT(left, kThreeDays);

    Reply list = co_await Api(*s, "/proxy/list", cookie);
    CO_ASSERT_TRUE(list.status == 200);
    auto proxies = Decode<mv::ProxyList>(list);
    CO_ASSERT_TRUE(proxies.Proxies && proxies.Proxies->size() == 1);
    EXPECT_EQ((*proxies.Proxies)[0], p);
    EXPECT_GT(proxies.At, 0);

    // The proxy servers ask the service about proxy cookies.
    auto account = s->accounts().CheckProxyCookie(dev.ProxyCookie);
    CO_ASSERT_TRUE(account);
    EXPECT_EQ(account->id, dev.DeviceId);
    // False because the cookie belongs to a bare device. The chooser in the next test reads this
    // same flag.
    EXPECT_FALSE(account->user);
  });
}

TEST_F(AccountsApiTest, ProxyListComesFromTheChooser) {
  mvtest::Run([&](Executor ex) -> awaitable<void> {
    auto s = Start(ex);
    CO_ASSERT_TRUE(s);
    mv::ProxyInfo a, b;
    a.Addr = "a:1";
    b.Addr = "b:2";
    s->proxies().SetProxies({a, b});
    s->proxies().SetChooser([](const mv::refsvc::Account& acc, std::int64_t credit,
                               const std::vector<mv::ProxyInfo>& all) {
      EXPECT_GT(credit, 0);
      // A user would get both proxies and a device only the second. The single "b:2" expected
      // below thus shows both that the chooser was asked and that it saw the device as no user:
      // two entries would mean that one of these failed.
      return acc.user ? all : std::vector<mv::ProxyInfo>{all[1]};
    });
    const std::string device = SomeDevice();
    Reply devReply = co_await Api(*s, "/device/auth", device);
    auto dev = Decode<mv::RegDevice>(devReply);
    const std::string cookie = dev.CtrlCookie.String();
    Reply listReply = co_await Api(*s, "/proxy/list", cookie);
    auto list = Decode<mv::ProxyList>(listReply);
    CO_ASSERT_TRUE(list.Proxies && list.Proxies->size() == 1);
    EXPECT_EQ((*list.Proxies)[0].Addr, "b:2");
  });
}

TEST_F(AccountsApiTest, BadCredentialsAndRequestsAreRefused) {
  mvtest::Run([&](Executor ex) -> awaitable<void> {
    auto s = Start(ex);
    CO_ASSERT_TRUE(s);
    const std::string device = SomeDevice();
    Reply devReply = co_await Api(*s, "/device/auth", device);
    auto dev = Decode<mv::RegDevice>(devReply);
    const std::string unknown = mv::Cookie{"device_c", "nosuchcookie"}.String();
    // The value is a real one that the service issued, under the wrong type. Type and value have
    // to match together, so this is refused just like a value that was never issued.
    const std::string wrongType = mv::Cookie{"user_c", dev.CtrlCookie.Value}.String();
    const std::string proxyCookie = dev.ProxyCookie.String();
    // A null text means that only the status is checked. The 460 cases fix the body too, while the
    // wording of the 400 answers is left free.
    struct Case {
      const char* name;
      const char* path;
      std::string body;
      int status;
      const char* text;
    } cases[] = {
        {"unknown cookie", "/expiration", unknown, 460, "Invalid Cookie\n"},
        {"unknown cookie", "/proxy/list", unknown, 460, "Invalid Cookie\n"},
        {"cookie of another type", "/proxy/list", wrongType, 460, "Invalid Cookie\n"},
        {"proxy cookie at the control API", "/expiration", proxyCookie, 460, "Invalid Cookie\n"},
        {"not JSON", "/device/auth", "{", 400, nullptr},
        {"empty body", "/expiration", "", 400, nullptr},
        {"wrong JSON type", "/user/auth", R"({"Username":5})", 400, nullptr},
    };
    for (const auto& c : cases) {
      Reply r = co_await Api(*s, c.path, c.body);
      EXPECT_EQ(r.status, c.status) << c.name << " at " << c.path << ": " << r.body << r.error;
      if (c.text) {
        EXPECT_EQ(r.body, c.text) << c.name;
      }
    }
    // The same path answered a device sign-in above, so 405 is about the method and not about the
    // path or the Host.
    Reply get = co_await Call(*s, "api.moravel.test", "/device/auth", "", "GET");
    EXPECT_EQ(get.status, 405);
  });
}

TEST_F(AccountsApiTest, SignUpSignInAndPasswordChange) {
  mvtest::Run([&](Executor ex) -> awaitable<void> {
    auto s = Start(ex);
    CO_ASSERT_TRUE(s);
    const std::string reg = SignUp("alice", "secret-1");
    Reply up = co_await Api(*s, "/user/reg", reg);
    CO_ASSERT_TRUE(up.status == 200);
    auto alice = Decode<mv::RegUser>(up);
    EXPECT_EQ(alice.Username, "alice");
    EXPECT_EQ(alice.CtrlCookie.Type, "user_c");
    EXPECT_EQ(alice.ProxyCookie.Type, "user_p");
    EXPECT_FALSE(alice.RefCode.empty());
    EXPECT_FALSE(alice.DeviceId.empty());
    const std::string aliceCookie = alice.CtrlCookie.String();
    Reply leftReply = co_await Api(*s, "/expiration", aliceCookie);
    auto left = Decode<std::int64_t>(leftReply);
    // The other side of the limit from the device test: signing up gives more credit than a bare
    // device gets.
    EXPECT_GT(left, kThreeDays);

    // The very same body is sent again. Even the right password does not turn a second sign-up
    // into a sign-in: the name is taken, which has its own status, 480.
    Reply taken = co_await Api(*s, "/user/reg", reg);
    EXPECT_EQ(taken.status, 480);
    EXPECT_EQ(taken.body, "I_ERR_USER_EXIST\n");

    // An unknown user and a wrong password give the same 481, so the status does not tell which
    // names exist. The refused password change must also leave the account as it was, because the
    // sign-in after this loop still uses "secret-1".
    struct Case {
      const char* name;
      const char* path;
      std::string body;
      int status;
    } refused[] = {
        {"wrong password", "/user/auth", Auth("alice", "secret-2"), 481},
        {"unknown user", "/user/auth", Auth("bob", "secret-1"), 481},
        {"wrong old password", "/user/pwd/reset",
         mv::UserResetPwdInfo{"alice", "nope", "secret-2"}.String(), 481},
        {"unknown user's password", "/user/pwd/reset",
         mv::UserResetPwdInfo{"bob", "secret-1", "secret-2"}.String(), 481},
        {"empty password", "/user/reg", SignUp("carol", ""), 400},
        {"unknown referral code", "/user/reg", SignUp("dave", "pw", "zzzzzzzz"), 400},
    };
    for (const auto& c : refused) {
      Reply r = co_await Api(*s, c.path, c.body);
      EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body << r.error;
    }

    const std::string first = Auth("alice", "secret-1");
    Reply in = co_await Api(*s, "/user/auth", first);
    CO_ASSERT_TRUE(in.status == 200);
    auto session = Decode<mv::RegUser>(in);
    // The referral code belongs to the account and stays the same across sign-ins, while each
    // sign-in gets a control cookie of its own.
    EXPECT_EQ(session.RefCode, alice.RefCode);
    EXPECT_NE(session.CtrlCookie.Value, alice.CtrlCookie.Value);
    // Signing in elsewhere keeps the first session.
    Reply still = co_await Api(*s, "/expiration", aliceCookie);
    EXPECT_EQ(still.status, 200);

    const std::string change = mv::UserResetPwdInfo{"alice", "secret-1", "secret-2"}.String();
    Reply reset = co_await Api(*s, "/user/pwd/reset", change);
    CO_ASSERT_TRUE(reset.status == 200);
    auto renewed = Decode<mv::RegUser>(reset);
    EXPECT_NE(renewed.CtrlCookie.Value, session.CtrlCookie.Value);
    const std::string sessionCookie = session.CtrlCookie.String();
    // A password change ends every session opened before it, the one from the sign-up as well as
    // the one from the later sign-in. They get 461 and not 460: the service still recognises the
    // cookies but no longer accepts them.
    for (const std::string& old : {aliceCookie, sessionCookie}) {
      Reply r = co_await Api(*s, "/proxy/list", old);
      EXPECT_EQ(r.status, 461);
      EXPECT_EQ(r.body, "Expired Cookie\n");
    }
    // The proxy cookie of the old session must fall with its control cookie, or the session could
    // go on using the proxies. The && keeps error() from being read when the check wrongly
    // succeeds.
    auto oldProxy = s->accounts().CheckProxyCookie(session.ProxyCookie);
    EXPECT_TRUE(!oldProxy && oldProxy.error().status == 461);
    const std::string renewedCookie = renewed.CtrlCookie.String();
    Reply fresh = co_await Api(*s, "/proxy/list", renewedCookie);
    EXPECT_EQ(fresh.status, 200);
    // This is the same body that signed in before the change, so only the new password can account
    // for the refusal.
    Reply oldPassword = co_await Api(*s, "/user/auth", first);
    EXPECT_EQ(oldPassword.status, 481);
    const std::string second = Auth("alice", "secret-2");
    Reply newPassword = co_await Api(*s, "/user/auth", second);
    EXPECT_EQ(newPassword.status, 200);

    // Neither password nor cookie is kept in clear.
    std::ifstream f(dir_ / "state" / "state.json");
    std::stringstream state;
    state << f.rdbuf();
    // This must come before the searches for secrets. If the file were missing or empty, those
    // would find nothing and pass without having tested anything.
    EXPECT_NE(state.str().find("\"alice\""), std::string::npos);
    for (const char* secret : {"secret-1", "secret-2"}) EXPECT_EQ(state.str().find(secret), std::string::npos);
    // The cookie looked for is one that is still valid, so its absence cannot be put down to the
    // session having been dropped.
    EXPECT_EQ(state.str().find(renewed.CtrlCookie.Value), std::string::npos);
  });
}

TEST_F(AccountsApiTest, StateSurvivesARestart) {
  // These outlive the first run, so that the second one can present cookies issued before the
  // restart.
  mv::RegDevice dev;
  mv::RegUser user;
  const std::string device = SomeDevice();
  const std::string reg = SignUp("erin", "pw");
  const std::string auth = Auth("erin", "pw");
  mvtest::Run([&](Executor ex) -> awaitable<void> {
    auto s = Start(ex);
    CO_ASSERT_TRUE(s);
    Reply devReply = co_await Api(*s, "/device/auth", device);
    dev = Decode<mv::RegDevice>(devReply);
    Reply userReply = co_await Api(*s, "/user/reg", reg);
    user = Decode<mv::RegUser>(userReply);
    // The first service has to be stopped before the second run opens one on the same state
    // directory.
    s->Stop();
  });
  mvtest::Run([&](Executor ex) -> awaitable<void> {
    auto s = Start(ex);
    CO_ASSERT_TRUE(s);
    const std::string devCookie = dev.CtrlCookie.String();
    const std::string userCookie = user.CtrlCookie.String();
    Reply a = co_await Api(*s, "/expiration", devCookie);
    EXPECT_EQ(a.status, 200);
    Reply b = co_await Api(*s, "/expiration", userCookie);
    EXPECT_EQ(b.status, 200);
    // A fresh sign-in shows that the password check survived, not just the open sessions. The
    // sign-up after it shows that the name is still taken.
    Reply c = co_await Api(*s, "/user/auth", auth);
    EXPECT_EQ(c.status, 200);
    Reply d = co_await Api(*s, "/user/reg", reg);
    EXPECT_EQ(d.status, 480);
  });
}

TEST_F(AccountsApiTest, DamagedStateFileIsRefusedNotReplaced) {
  // Nothing has opened a service in this directory yet, and std::ofstream does not create missing
  // directories.
  std::filesystem::create_directories(dir_ / "state");
  { std::ofstream(dir_ / "state" / "state.json") << "{\"Users\": ["; }
  mvtest::Run([&](Executor ex) -> awaitable<void> {
    // Open is called directly because failure is the expected result. The file holds a JSON object
    // cut short, as an interrupted write could leave it.
    auto s = mv::refsvc::Service::Open(ex, Options());
    EXPECT_FALSE(s);
    // Nothing is awaited here, so this co_return is what makes the lambda a coroutine.
    co_return;
  });
  std::ifstream f(dir_ / "state" / "state.json");
  std::stringstream kept;
  kept << f.rdbuf();
  // The damaged bytes must still be there. Starting over with an empty state would overwrite
  // whatever accounts could be recovered from the file.
  EXPECT_EQ(kept.str(), "{\"Users\": [");
}

}  // namespace
}  // namespace mvtest
