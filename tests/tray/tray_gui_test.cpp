// The tray controller over the scriptable library: the menu's ids and titles in both
// languages, the icon and enabled items for each backend state, and clicks as front events.
#include "app/i18n.hpp"
#include "base/log.hpp"
#include "model/frontevent.hpp"
#include "running_tray.hpp"
#include "tray/tray_gui.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace mvtest {
namespace {

using namespace mv::frontevent;
namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

const fs::path kResources = fs::path(MV_SOURCE_DIR) / "resources";

struct TrayGUIWorld : RunningTray {
  mv::LogCapture quiet;  // the locale's loading is not what these tests look at
  mv::FrontEvents front{loop.executor()};
  std::string connectedIcon = ReadFile(kResources / "icons/connected/24.ico");
  std::string stoppedIcon = ReadFile(kResources / "icons/stopped/24.ico");
  mv::tray::TrayGUI gui{loop.executor(), tray, front, [](std::string_view key) { return mv::i18n::lookup(key); },
                        connectedIcon, stoppedIcon, ReadFile(kResources / "icons/error/24.ico")};

  std::mutex mu;
  std::vector<mv::EventType> published;  // the click events the listeners saw, in order
  std::condition_variable seen;

  TrayGUIWorld() {
    mv::i18n::localeReader = mv::i18n::makeReadFunc((kResources / "locale").string());
    EXPECT_TRUE(mv::i18n::SetLocale("en_US"));
  }
  ~TrayGUIWorld() {
    loop.RunSync([this]() -> mv::awaitable<void> {
      co_await gui.Stop();
      co_await front.Close();
    });
  }

  void Listen(mv::EventType typ, std::function<mv::awaitable<void>()> also = {}) {
    loop.RunSync([this, typ, also]() -> mv::awaitable<void> {
      mv::frontevent::Action record = [this, typ, also]() -> mv::awaitable<void> {
        {
          std::lock_guard lock(mu);
          published.push_back(typ);
        }
        seen.notify_all();
        if (also) co_await also();
      };
      switch (typ) {
        case GUI_CLICK_CONNECT: co_await front.ListenOn_GUI_CLICK_CONNECT(std::move(record)); break;
        case GUI_CLICK_DISCONNECT: co_await front.ListenOn_GUI_CLICK_DISCONNECT(std::move(record)); break;
        case GUI_CLICK_SETTINGS: co_await front.ListenOn_GUI_CLICK_SETTINGS(std::move(record)); break;
        default: co_await front.ListenOn_GUI_CLICK_QUIT(std::move(record)); break;
      }
    });
  }
  bool WaitPublished(std::size_t n) {
    std::unique_lock lock(mu);
    return seen.wait_for(lock, std::chrono::minutes(1), [&] { return published.size() >= n; });
  }
  std::vector<mv::EventType> Published() {
    std::lock_guard lock(mu);
    return published;
  }
  void Start() {
    loop.RunSync([this]() -> mv::awaitable<void> {
      gui.Start();
      co_return;
    });
  }
};

std::string Fnv1a64(const std::string& bytes) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

TEST(TrayGUI, MenuIdsAndTitlesInBothLanguages) {
  TrayGUIWorld w;
  w.gui.InitMenu();
  EXPECT_EQ(w.fake.Lines(), (std::vector<std::string>{
                                "item 0 disabled=0 checked=0 title=Connect tooltip=",
                                "item 1 disabled=0 checked=0 title=Disconnect tooltip=",
                                "separator 2",
                                "item 3 disabled=0 checked=0 title=Settings tooltip=",
                                "separator 4",
                                "item 5 disabled=0 checked=0 title=Quit tooltip=",
                                "tooltip Moravel",
                            }));
  ASSERT_TRUE(mv::i18n::SetLocale("zh_CN"));
  const auto before = w.fake.Lines().size();
  w.gui.ReloadTitle();
  const auto lines = w.fake.Lines();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end()),
            (std::vector<std::string>{
                "item 0 disabled=0 checked=0 title=连接 tooltip=",
                "item 1 disabled=0 checked=0 title=断开连接 tooltip=",
                "item 3 disabled=0 checked=0 title=设置 tooltip=",
                "item 5 disabled=0 checked=0 title=退出 tooltip=",
                "tooltip " + mv::i18n::lookup("I_APP_NAME"),
            }));
  ASSERT_TRUE(mv::i18n::SetLocale("en_US"));
}

TEST(TrayGUI, IconAndEnabledItemsFollowTheBackendState) {
  TrayGUIWorld w;
  w.gui.InitMenu();
  ASSERT_TRUE(w.Run());
  const std::string connected = Fnv1a64(w.connectedIcon), stopped = Fnv1a64(w.stoppedIcon),
                    failed = Fnv1a64(w.gui.ErrorIcon);
  ASSERT_NE(failed, stopped);
  struct Step {
    const char* name;
    std::function<void()> act;
    int connectDisabled, disconnectDisabled;
    std::string icon;  // the hash of the icon shown now; empty: no new icon
  } steps[] = {
      {"Start", [&] { w.Start(); }, 0, 1, stopped},
      {"Connecting", [&] { w.gui.Connecting(); }, 1, 0, ""},
      {"Connected", [&] { w.gui.Connected(); }, 1, 0, connected},
      {"Stopped", [&] { w.gui.Stopped(); }, 0, 1, stopped},
      {"Connected", [&] { w.gui.Connected(); }, 1, 0, connected},
      // Failing and trying again: both Connect (now) and Disconnect (stop trying) are offered.
      {"Failed", [&] { w.gui.Failed(); }, 0, 0, failed},
      {"Connecting", [&] { w.gui.Connecting(); }, 1, 0, ""},
      {"Failed", [&] { w.gui.Failed(); }, 0, 0, failed},
      {"Stopped", [&] { w.gui.Stopped(); }, 0, 1, stopped},
  };
  std::size_t icons = 0;
  for (auto& step : steps) {
    step.act();
    if (!step.icon.empty()) ++icons;
    const auto items0 = w.fake.Lines("item 0 "), items1 = w.fake.Lines("item 1 "), shown = w.fake.Lines("icon ");
    EXPECT_EQ(items0.back(), "item 0 disabled=" + std::to_string(step.connectDisabled) + " checked=0 title=Connect tooltip=")
        << step.name;
    EXPECT_EQ(items1.back(), "item 1 disabled=" + std::to_string(step.disconnectDisabled) +
                                 " checked=0 title=Disconnect tooltip=")
        << step.name;
    ASSERT_EQ(shown.size(), icons) << step.name;
    if (!step.icon.empty()) {
      EXPECT_TRUE(shown.back().ends_with(" " + step.icon)) << step.name << ": " << shown.back();
    }
    // One more temporary file per change of icon, all of them kept until the end.
    EXPECT_EQ(w.tray.temporaryIcons().size(), icons) << step.name;
  }
  // Settings and Quit were never touched after the menu was built.
  EXPECT_EQ(w.fake.Lines("item 3 ").size(), 1u);
  EXPECT_EQ(w.fake.Lines("item 5 ").size(), 1u);
  const auto files = w.tray.temporaryIcons();
  w.tray.Quit();
  w.Join();
  for (const auto& f : files) EXPECT_FALSE(fs::exists(f)) << f;
}

TEST(TrayGUI, ClicksBecomeFrontEventsUntilQuit) {
  TrayGUIWorld w;
  for (auto typ : {GUI_CLICK_CONNECT, GUI_CLICK_DISCONNECT, GUI_CLICK_SETTINGS, GUI_CLICK_QUIT}) w.Listen(typ);
  w.gui.InitMenu();
  ASSERT_TRUE(w.Run());
  w.Start();
  const std::pair<std::int32_t, mv::EventType> clicks[] = {
      {0, GUI_CLICK_CONNECT}, {1, GUI_CLICK_DISCONNECT}, {3, GUI_CLICK_SETTINGS}, {5, GUI_CLICK_QUIT}};
  std::vector<mv::EventType> want;
  for (auto [id, typ] : clicks) {
    ASSERT_TRUE(w.fake.Click(id));
    want.push_back(typ);
    ASSERT_TRUE(w.WaitPublished(want.size())) << id;
  }
  // The click task ended with Quit: the menu no longer reacts.
  ASSERT_TRUE(w.fake.Click(3));
  ASSERT_TRUE(w.fake.Click(0));
  w.Settle();
  EXPECT_EQ(w.Published(), want);
}

TEST(TrayGUI, AClickWhileTheLastOneIsBeingPublishedIsDropped) {
  TrayGUIWorld w;
  // The Connect listener holds up the front event loop until the test lets it go, so a
  // Settings click's event waits to be taken.
  auto gate = std::make_shared<mv::Chan<int>>(w.loop.executor());
  w.Listen(GUI_CLICK_CONNECT, [gate]() -> mv::awaitable<void> { (void)co_await gate->Recv(); });
  w.Listen(GUI_CLICK_SETTINGS);
  w.gui.InitMenu();
  ASSERT_TRUE(w.Run());
  w.Start();
  ASSERT_TRUE(w.fake.Click(0));
  ASSERT_TRUE(w.WaitPublished(1));
  ASSERT_TRUE(w.fake.Click(3));  // taken by the click task, which now waits to publish it
  ASSERT_TRUE(w.fake.Click(3));  // nobody takes it
  w.Settle();
  w.loop.RunSync([gate]() -> mv::awaitable<void> {
    int go = 1;
    gate->TrySend(go);
    co_return;
  });
  ASSERT_TRUE(w.WaitPublished(2));
  w.Settle();
  EXPECT_EQ(w.Published(), (std::vector<mv::EventType>{GUI_CLICK_CONNECT, GUI_CLICK_SETTINGS}));
}

}  // namespace
}  // namespace mvtest
