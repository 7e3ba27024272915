// The client's start-up with the web UI already serving: requests that come while the
// start-up still checks the system proxy setting, before the backend exists, are answered,
// and the start-up goes on to clear the stale setting and start the backend.
#include "app/mv_client.hpp"
#include "base/log.hpp"
#include "support/env.hpp"
#include "support/posix_regex.hpp"
#include "support/temp_dir.hpp"
#include "webui/fake_client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include "test_paths.hpp"

namespace mv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits until `done()` or a generous limit passes.
template <class F>
bool Eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The variables the start-up reads, for the life of the test, put back afterwards.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::map<std::string, std::string> vars) {
    for (const auto& [name, value] : vars) {
      const char* was = std::getenv(name.c_str());
      saved_.emplace_back(name, was ? std::optional<std::string>(was) : std::nullopt);
      mvtest::SetEnv(name, value);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) mvtest::SetEnv(name, *value);
      else mvtest::UnsetEnv(name);
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The desktop's proxy setting as a file, and a stand-in for the helper that changes it:
// "show" waits until the test lets it go, so the start-up's check of the setting lasts as
// long as the test needs.
struct Desktop {
  explicit Desktop(const fs::path& dir) : dir(dir) {}
  fs::path dir;
  std::string Setting() const { return ReadFile(dir / "setting"); }
  bool Showing() const { return fs::exists(dir / "showing"); }
  void LetGo() const { std::ofstream(dir / "go").put('\n'); }
  std::string Helper() const {
    return "#!/bin/sh\n"
           "d='" + dir.string() + "'\n"
           "case \"$1\" in\n"
           "show)\n"
           "  : > \"$d/showing\"\n"
           "  i=0\n"
           "  while [ ! -e \"$d/go\" ] && [ \"$i\" -lt 6000 ]; do sleep 0.01; i=$((i + 1)); done\n"
           "  cat \"$d/setting\" ;;\n"
           "on) printf '%s\\n' \"$2\" > \"$d/setting\" ;;\n"
           "off) if [ \"$(cat \"$d/setting\")\" = \"$2\" ]; then : > \"$d/setting\"; fi ;;\n"
           "*) exit 2 ;;\n"
           "esac\n";
  }
};

// The product's resources with that helper, and a configuration whose proxies take ports
// from the system and whose control server nothing serves.
std::string ClientArchive(const fs::path& dir, const Desktop& desktop) {
  const fs::path root = dir / "resources";
  fs::create_directories(root);
  const std::string product = (fs::path(MV_BUILD_DIR) / "resources" / "resources.tar").string();
  EXPECT_EQ(std::system(("tar -xf '" + product + "' -C '" + root.string() + "'").c_str()), 0);
  const std::string meek = R"(["https://127.0.0.1:9,api.moravel.test"])";
  std::ofstream(root / "config.json") << R"({"httpAddr":"127.0.0.1:0","socksAddr":"127.0.0.1:0",)"
                                      << R"("accountCtrlUrl":"https://api.moravel.test","accountCtrlMeek":)" << meek
                                      << R"(,"proxyCtrlUrl":"https://api.moravel.test","proxyCtrlMeek":)" << meek
                                      << R"(,"updateCtrlUrl":"https://api.moravel.test","updateCtrlMeek":)" << meek
                                      << R"(,"trackingID":"UA-00000000-1"})";
  std::ofstream(root / "helpers/pac-cmd", std::ios::trunc) << desktop.Helper();
  const fs::path tar = dir / "client.tar";
  EXPECT_EQ(std::system(("cd '" + root.string() + "' && find . -type f -printf '%P\\n' | LC_ALL=C sort > ../names &&"
                         " tar --format=ustar -cf '" + tar.string() + "' -T ../names").c_str()),
            0);
  return ReadFile(tar);
}

Result<mvtest::Fetched> Request(Loop& loop, const std::string& method, const std::string& url,
                                const std::string& body = {}) {
  return loop.RunSync([&]() {
    return mvtest::Fetch(http::Transport::Make(), method, url, {{"Content-Type", "application/json; charset=utf-8"}},
                         body);
  });
}

std::string StateOf(const Result<mvtest::Fetched>& status) {
  if (!status) return "(no answer: " + status.error().message + ")";
  auto m = test::ReSearch(status->body, "\"State\":\"([A-Z_]+)\"");
  return m ? (*m)[1] : "(no state in " + status->body + ")";
}

TEST(StartUp, TheWebUIAnswersBeforeTheBackendExistsAndTheStartGoesOn) {
  mvtest::TempDir dir;
  const fs::path home = dir.path / "home";
  fs::create_directories(home);
  ScopedEnv env({{"HOME", home.string()},
                 {"XDG_DATA_HOME", (home / ".local/share").string()},
                 {"LC_ALL", ""},
                 {"LC_MESSAGES", ""},
                 {"LANG", "C"}});
  Desktop desktop(dir.path);
  // Left by a run that was killed: a PAC address of this client's form that nothing serves.
  const std::string stale = "http://127.0.0.1:9/0123456789abcdefghijklmnopqrstuv/mvx.pac";
  std::ofstream(dir.path / "setting") << stale << "\n";
  const std::string archive = ClientArchive(dir.path, desktop);

  LogCapture log;
  Loop loop;
  loop.Start();
  UpdateSchedule quiet;
  quiet.first = std::chrono::hours(1);
  auto client = std::make_unique<mvClient>(loop, clientOptions{true}, std::as_bytes(std::span(archive)), quiet);
  int status = -1;
  std::thread mainRoutine([&] { status = client->_main(); });

  // The start-up waits in the check of the setting; the web UI serves already.
  const bool checking = Eventually([&] { return desktop.Showing(); });
  EXPECT_TRUE(checking) << "the helper was never asked";
  std::string base;
  for (const auto& line : log.lines()) {
    if (auto m = test::ReSearch(line, "web UI at (http://127\\.0\\.0\\.1:[0-9]+/[a-z0-9]{32}/)payment/purchase")) {
      base = (*m)[1];
    }
  }
  EXPECT_FALSE(base.empty());
  // Nothing here may return before the main routine has been ended and joined.
  auto answers = [&](const std::string& method, const std::string& route, const std::string& body) {
    auto got = Request(loop, method, base + route, body);
    EXPECT_TRUE(got) << route << ": " << got.error().message;
    return got ? got->status : 0;
  };
  if (checking && !base.empty()) {
    // Every route that reaches the backend or the tray is answered; the switch is stored
    // for the first start.
    EXPECT_EQ(answers("POST", "settings/options", R"({"id":"proxy-all","state":1})"), 200);
    EXPECT_NE(ReadFile(home / ".moravel2.conf").find(R"("proxyAll":"1")"), std::string::npos);
    EXPECT_EQ(StateOf(Request(loop, "GET", base + "status/json")), "STOPPED");
    EXPECT_EQ(answers("GET", "account/signout", ""), 303);
    EXPECT_EQ(answers("POST", "setlang", R"({"locale":"zh-CN"})"), 200);
    EXPECT_EQ(desktop.Setting(), stale + "\n");  // the check is still under way
  }

  desktop.LetGo();
  // The stale setting goes, and the backend starts once, with the web UI's restart before
  // it left to that start.
  EXPECT_TRUE(Eventually([&] { return log.Contains("Removed the system proxy setting " + stale); }));
  EXPECT_TRUE(Eventually([&] { return StateOf(Request(loop, "GET", base + "status/json")) != "STOPPED"; }));
  EXPECT_FALSE(log.Contains("already started"));
  EXPECT_EQ(desktop.Setting(), "");
  EXPECT_EQ(answers("POST", "settings/options", R"({"id":"proxy-all","state":0})"), 200);
  EXPECT_NE(ReadFile(home / ".moravel2.conf").find(R"("proxyAll":"0")"), std::string::npos);

  loop.RunSync([&]() { return client->exit(std::nullopt); });
  mainRoutine.join();
  EXPECT_EQ(status, 0);
  loop.RunSync([&]() { return client->stopComponents(); });
  client->cdb->Flush();
  loop.Stop();
  client.reset();
  EXPECT_EQ(desktop.Setting(), "");
}

}  // namespace
}  // namespace mv
