// The reactions to the backend's events, over the real switch and helper on a private
// desktop, with a recording tray and scripted credit.
#include "app/backend_reactions.hpp"
#include "base/log.hpp"
#include "support/private_desktop.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace mv {
namespace {

constexpr const char* kUrl = "http://127.0.0.1:40000/abcdefghijklmnopqrstuvwxyz012345/mvx.pac";

struct RecordingTray : TrayStatus {
  std::vector<std::string> steps;
  void Connecting() override { steps.push_back("Connecting"); }
  void Connected() override { steps.push_back("Connected"); }
  void Stopped() override { steps.push_back("Stopped"); }
  void Failed() override { steps.push_back("Failed"); }
};

struct Fixture {
  mvtest::TempDir dataHome;
  mvtest::PrivateDesktop desktop;
  std::string helperBytes;
  RecordingTray tray;
  bool headless = false;
  std::int64_t expiration = 1000000;
  bool iconMissing = false;
  int shown = 0;
  std::vector<std::pair<std::string, std::int64_t>> reports;

  Fixture() {
    ::setenv("XDG_DATA_HOME", dataHome.path.c_str(), 1);
    std::ifstream in(MV_PAC_CMD_BIN, std::ios::binary);
    helperBytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  ~Fixture() { ::unsetenv("XDG_DATA_HOME"); }

  // Runs `events` (new states) through one reactions component and waits until all are done.
  void Run(std::vector<State> events) {
    mvtest::Run([&](Executor ex) -> awaitable<void> {
      HelperTool tool(ex, [this](std::string_view) -> Result<std::string> { return helperBytes; });
      SystemProxy proxy(ex, tool, [] { return std::string(); });
      BackendReactions reactions(
          ex, {.sysproxy = proxy,
               .tray = headless ? nullptr : &tray,
               .connectedIcon = [this]() -> Result<std::string> {
                 if (iconMissing) return Fail(Error::NotFound());
                 return std::string("icon");
               },
               .pacUrl = [] { return std::string(kUrl); },
               .getExpiration = [this]() -> awaitable<std::int64_t> { co_return expiration; },
               .showWebUI = [this] { ++shown; },
               .report = [this](std::string label, std::int64_t value) -> awaitable<void> {
                 reports.emplace_back(std::move(label), value);
                 co_return;
               }});
      State old = State::STOPPED;
      for (State n : events) {
        co_await reactions.backendStateChange(old, n);
        old = n;
      }
      co_await reactions.Drain();
      co_await reactions.Close();
    });
  }
  std::string mode() const { return desktop.Get("mode"); }
};

TEST(BackendReactions, ConnectedSetsTheProxyAndStoppedRemovesIt) {
  Fixture f;
  f.Run({State::STARTING, State::CONNECTING, State::CONNECTED});
  EXPECT_EQ(f.mode(), "'auto'");
  EXPECT_EQ(f.desktop.Get("autoconfig-url"), std::string("'") + kUrl + "'");
  EXPECT_EQ(f.tray.steps, (std::vector<std::string>{"Connecting", "Connected"}));
  // A fresh component (as after a restart of the client) has set nothing and removes nothing.
  f.Run({State::STOPPED});
  EXPECT_EQ(f.mode(), "'auto'");
  f.Run({State::CONNECTED, State::STOPPED});
  EXPECT_EQ(f.mode(), "'none'");
  EXPECT_EQ(f.tray.steps.back(), "Stopped");
}

TEST(BackendReactions, QuickSuccessiveChangesEndInTheLastStatesSetting) {
  const State C = State::CONNECTED, S = State::STOPPED, F = State::CONNECT_FAILED;
  struct Case {
    std::vector<State> events;
    const char* mode;
    const char* lastTray;
  } cases[] = {
      {{C, S, C, S, C, S}, "'none'", "Stopped"},
      {{C, S, C, S, C}, "'auto'", "Connected"},
      {{S, C, C, S, C}, "'auto'", "Connected"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.Run(c.events);
    EXPECT_EQ(f.mode(), c.mode);
    EXPECT_EQ(f.tray.steps.back(), c.lastTray);
  }
  // A failed connect shows the tray as failing, not as stopped, and leaves the setting alone.
  Fixture f;
  f.Run({C, F});
  EXPECT_EQ(f.mode(), "'auto'");
  EXPECT_EQ(f.tray.steps, (std::vector<std::string>{"Connected", "Failed"}));
}

TEST(BackendReactions, LowCreditOpensTheWebUIOnConnect) {
  struct Case {
    std::int64_t expiration;
    int shown;
  } cases[] = {{259199, 1}, {259200, 0}, {-1, 1}, {0, 1}, {10000000, 0}};
  for (const auto& c : cases) {
    for (bool headless : {false, true}) {
      Fixture f;
      f.headless = headless;
      f.expiration = c.expiration;
      f.Run({State::CONNECTED});
      EXPECT_EQ(f.shown, c.shown) << c.expiration;
      EXPECT_EQ(f.mode(), "'auto'") << "headless " << headless;
      EXPECT_EQ(f.tray.steps.size(), headless ? 0u : 1u);
    }
  }
}

TEST(BackendReactions, AMissingIconLeavesEverythingAsItWas) {
  Fixture f;
  f.iconMissing = true;
  f.expiration = -1;
  LogCapture log;
  f.Run({State::CONNECTED});
  EXPECT_EQ(f.mode(), "'none'");
  EXPECT_TRUE(f.tray.steps.empty());
  EXPECT_EQ(f.shown, 0);
  EXPECT_TRUE(log.Contains("Unable to load icon for PAC: file does not exist"));
}

TEST(BackendReactions, AFailedInstallIsLoggedAndSetsNothing) {
  Fixture f;
  std::ofstream(f.dataHome.path / "moravel") << "not a folder";
  LogCapture log;
  f.Run({State::CONNECTED});
  EXPECT_EQ(f.mode(), "'none'");
  EXPECT_TRUE(f.tray.steps.empty());
  EXPECT_TRUE(log.Contains("Unable to escalate priviledge for setting PAC: Unable to set up pac setting tool: "
                           "Unable to extract helper tool: Unable to make folder"));
}

TEST(BackendReactions, EachProxyAttemptIsReportedWithItsLabel) {
  Fixture f;
  mvtest::Run([&](Executor ex) -> awaitable<void> {
    HelperTool tool(ex, [](std::string_view) -> Result<std::string> { return std::string(); });
    SystemProxy proxy(ex, tool, [] { return std::string(); });
    BackendReactions reactions(ex, {.sysproxy = proxy,
                                    .tray = nullptr,
                                    .connectedIcon = {},
                                    .pacUrl = {},
                                    .getExpiration = {},
                                    .showWebUI = {},
                                    .report = [&f](std::string label, std::int64_t value) -> awaitable<void> {
                                      f.reports.emplace_back(std::move(label), value);
                                      co_return;
                                    }});
    ProxyInfo pxy;
    pxy.Addr = "a:1";
    pxy.Category = "paid";
    pxy.Type = "meek";
    co_await reactions.backendProxyConnReport(pxy, ProxyConnResult::tunsucc, 120);
    co_await reactions.backendProxyConnReport(pxy, ProxyConnResult::connfail, 0);
    co_await reactions.Close();
  });
  EXPECT_EQ(f.reports, (std::vector<std::pair<std::string, std::int64_t>>{{"a:1_paid_meek_tunsucc", 120},
                                                                          {"a:1_paid_meek_connfail", 0}}));
}

}  // namespace
}  // namespace mv
