// The client's side of the web UI over real HTTP: what a page changes (the user, the locale,
// the proxy-all switch) is in the app-data file when the page gets its answer, on a disk
// slow enough that an answer sent before the save would come first.
#include "app/mv_client.hpp"
#include "app/web_ui_client_impl.hpp"
#include "control/fake_round_tripper.hpp"
#include "platform/private_file.hpp"
#include "support/temp_dir.hpp"
#include "webui/fake_client.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace mv {
namespace {

using namespace std::chrono_literals;
using mvtest::Answer;
using mvtest::FakeRoundTripper;

RegUser User(std::string name, std::string ctrl) {
  return RegUser{.Username = std::move(name), .RefCode = "R1", .CtrlCookie = Cookie{.Value = std::move(ctrl)}};
}

// A client object with a database on a slow disk and a scripted control server, and its
// web UI, as the start-up builds them; no backend yet.
struct UIWorld {
  UIWorld() {
    loop.Start();
    client = std::make_unique<mvClient>(loop, clientOptions{true}, std::span<const std::byte>());
    auto slowDisk = [](const std::string& path, std::string_view content) -> Result<void> {
      std::this_thread::sleep_for(50ms);
      return platform::ReplacePrivateFile(path, content);
    };
    auto store = OpenAppDataFile(file().string(), slowDisk);
    EXPECT_TRUE(store.has_value());
    client->cdb = std::make_unique<ClientDB>(std::move(*store));
    client->cdb->SaveUserProxyInfo(ProxyList{});
    client->cdb->Flush();
    client->ctrlArgs.AccountCtrlUrl = *http::Url::Parse("https://account.test/");
    client->ctrlArgs.AccountCtrlRT = {control};
    webClient = std::make_unique<ClientWebUIClient>(*client);
    ui = std::make_unique<webUI>(loop.executor(), *webClient, client->frontEvents);
    auto started = loop.RunSync([this]() -> awaitable<Result<void>> { co_return ui->start("127.0.0.1:19180"); });
    EXPECT_TRUE(started);
  }
  ~UIWorld() {
    loop.RunSync([this]() { return ui->Stop(); });
    loop.RunSync([this]() { return client->stopComponents(); });
    client->cdb->Flush();
    loop.Stop();
  }

  std::filesystem::path file() const { return dir.path / ".moravel2.conf"; }
  // The members of the file as it is on disk now.
  StringMap OnDisk() const {
    std::ifstream in(file(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return DecodeJson<StringMap>(s.str()).value_or(StringMap{});
  }
  Result<mvtest::Fetched> Post(const std::string& route, const std::string& body) {
    return loop.RunSync([&]() {
      return mvtest::Fetch(http::Transport::Make(), "POST", ui->base() + route,
                           {{"Content-Type", "application/json; charset=utf-8"}}, body);
    });
  }

  mvtest::TempDir dir;
  Loop loop;
  std::shared_ptr<FakeRoundTripper> control = FakeRoundTripper::Make({
      Answer{200, EncodeJson(User("alice", "c1"))},
      Answer{200, EncodeJson(User("alice", "c2"))},
      Answer{200, EncodeJson(User("bob", "c3"))},
  });
  std::unique_ptr<mvClient> client;
  std::unique_ptr<ClientWebUIClient> webClient;
  std::unique_ptr<webUI> ui;
};

TEST(ClientWebUI, AChangeIsOnDiskWhenThePageIsAnswered) {
  UIWorld w;
  struct Case {
    const char* route;
    std::string body;
    int status;
    bool formReply;  // the answer is a form's JSON reply
    std::function<void(StringMap&)> check;  // on the file as the answer finds it
  } cases[] = {
      {"account/signin", R"({"username":"alice","password":"pw"})", 200, true,
       [](StringMap& m) { EXPECT_EQ(m["user"], User("alice", "c1").String()); }},
      {"account/password/reset", R"({"oldpwd":"pw","newpwd":"pw2","newpwd2":"pw2"})", 200, true,
       [](StringMap& m) { EXPECT_EQ(m["user"], User("alice", "c2").String()); }},
      {"account/signout", "", 303, false,
       [](StringMap& m) {
         EXPECT_FALSE(m.contains("user"));
         EXPECT_FALSE(m.contains("userProxyList"));
       }},
      {"account/signup", R"({"username":"bob","password":"p","password2":"p","referee":""})", 200, true,
       [](StringMap& m) { EXPECT_EQ(m["user"], User("bob", "c3").String()); }},
      {"setlang", R"({"locale":"zh-CN"})", 200, false, [](StringMap& m) { EXPECT_EQ(m["locale"], "zh_CN"); }},
      // Before the backend exists: stored for its first start.
      {"settings/options", R"({"id":"proxy-all","state":1})", 200, false,
       [](StringMap& m) { EXPECT_EQ(m["proxyAll"], "1"); }},
  };
  ASSERT_TRUE(w.OnDisk().contains("userProxyList"));
  for (const auto& tc : cases) {
    auto got = w.Post(tc.route, tc.body);
    ASSERT_TRUE(got) << tc.route << ": " << got.error().message;
    EXPECT_EQ(got->status, tc.status) << tc.route;
    if (tc.formReply) {
      EXPECT_EQ(DecodeJson<retData>(got->body)->Retcode, 0) << tc.route << ": " << got->body;
    }
    StringMap onDisk = w.OnDisk();
    tc.check(onDisk);
  }
  EXPECT_EQ(w.control->sent.size(), 3u);
}

}  // namespace
}  // namespace mv
