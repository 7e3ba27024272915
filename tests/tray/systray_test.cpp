// The tray layer over the scriptable native library, loaded by path as the client loads the
// real one: what reaches the library for each menu change, how clicks are handed over, the
// icon's temporary files and the single quit.
#include "base/log.hpp"
#include "running_tray.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

namespace mvtest {
namespace {

using mv::tray::MenuItem;
namespace fs = std::filesystem;

int Count(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), text));
}

std::string Fnv1a64(const std::string& bytes) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

TEST(Systray, EachChangeSendsTheWholeItemAndTextWithNulIsNotSent) {
  mv::LogCapture log;
  RunningTray t;
  std::shared_ptr<MenuItem> item;
  struct Step {
    std::function<void()> change;
    std::string sent;  // the library's new log line; empty: nothing sent
  } steps[] = {
      {[&] { item = t.tray.AddMenuItem("Open", "the door"); },
       "item 0 disabled=0 checked=0 title=Open tooltip=the door"},
      {[&] { item->Disable(); }, "item 0 disabled=1 checked=0 title=Open tooltip=the door"},
      {[&] { item->Check(); }, "item 0 disabled=1 checked=1 title=Open tooltip=the door"},
      {[&] { item->SetTitle("Öffnen 开"); }, "item 0 disabled=1 checked=1 title=Öffnen 开 tooltip=the door"},
      {[&] { item->SetTooltip(""); }, "item 0 disabled=1 checked=1 title=Öffnen 开 tooltip="},
      {[&] { item->Enable(); }, "item 0 disabled=0 checked=1 title=Öffnen 开 tooltip="},
      {[&] { item->Uncheck(); }, "item 0 disabled=0 checked=0 title=Öffnen 开 tooltip="},
      {[&] { item->Hide(); }, "hide 0"},
      {[&] { item->Show(); }, "item 0 disabled=0 checked=0 title=Öffnen 开 tooltip="},
      {[&] { item->SetTitle(std::string("in\0side", 7)); }, ""},
      {[&] { item->SetTitle("Back"); }, "item 0 disabled=0 checked=0 title=Back tooltip="},
      {[&] { item->SetTooltip(std::string("\0", 1)); }, ""},
  };
  for (auto& step : steps) {
    const auto before = t.fake.Lines();
    step.change();
    const auto after = t.fake.Lines();
    if (step.sent.empty()) {
      EXPECT_EQ(after.size(), before.size()) << after.back();
    } else {
      ASSERT_EQ(after.size(), before.size() + 1) << step.sent;
      EXPECT_EQ(after.back(), step.sent);
    }
  }
  EXPECT_TRUE(item->Disabled() == false && item->Checked() == false);
  t.tray.SetTooltip(std::string("a\0b", 3));
  const auto lines = log.lines();
  EXPECT_EQ(Count(lines, "Unable to convert title to string pointer: invalid argument"), 1);
  EXPECT_EQ(Count(lines, "Unable to convert tooltip to string pointer: invalid argument"), 2);
  EXPECT_TRUE(t.fake.Lines("tooltip").empty());

  // Separators take ids too.
  t.tray.AddSeparator();
  auto next = t.tray.AddMenuItem("Next", "");
  EXPECT_EQ(t.fake.Lines().back(), "item 2 disabled=0 checked=0 title=Next tooltip=");
  EXPECT_EQ(t.fake.Lines("separator"), std::vector<std::string>{"separator 1"});
  EXPECT_EQ(next->id(), 2);
}

TEST(Systray, AClickReachesAWaitingQueueOnlyAndUnknownIdsAreIgnored) {
  RunningTray t;
  auto item = t.tray.AddMenuItem("Item", "");
  ASSERT_TRUE(t.Run());
  auto ch = item->ClickedCh();

  // Starts a receive on the loop; the future gets what it takes.
  auto receive = [&]() {
    auto got = std::make_shared<std::promise<std::optional<std::int32_t>>>();
    auto fut = got->get_future();
    t.loop.RunSync([&, got]() -> mv::awaitable<void> {
      mv::Spawn(t.loop.executor(), [ch, got]() -> mv::awaitable<void> { got->set_value(co_await ch->Recv()); });
      co_return;
    });
    return fut;
  };

  auto first = receive();
  ASSERT_TRUE(t.fake.Click(0));
  ASSERT_EQ(first.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  EXPECT_EQ(first.get(), 0);

  // Nobody waits now: this click is dropped, not kept for the next receive.
  ASSERT_TRUE(t.fake.Click(0));
  t.Settle();
  auto second = receive();
  ASSERT_TRUE(t.fake.Click(77));
  t.Settle();
  EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  ASSERT_TRUE(t.fake.Click(0));
  EXPECT_EQ(second.get(), 0);
}

TEST(Systray, QuitActsOnceAndRemovesEveryTemporaryIcon) {
  RunningTray t;
  t.tray.Quit();  // before Run: nothing to shut down yet
  ASSERT_TRUE(t.Run());
  EXPECT_TRUE(t.fake.Lines("quit").empty());

  const std::string icons[] = {std::string("first icon\0bytes", 16), "second"};
  for (const auto& icon : icons) t.tray.SetIcon(icon);
  const auto files = t.tray.temporaryIcons();
  ASSERT_EQ(files.size(), 2u);
  const auto shown = t.fake.Lines("icon ");
  ASSERT_EQ(shown.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(fs::path(files[i]).filename().string().rfind("systray_temp_icon", 0), 0u) << files[i];
    EXPECT_EQ(shown[i], "icon " + files[i] + " " + std::to_string(icons[i].size()) + " " + Fnv1a64(icons[i]));
    EXPECT_TRUE(fs::exists(files[i]));
  }

  std::vector<std::thread> quitters;
  for (int i = 0; i < 4; ++i) quitters.emplace_back([&] { t.tray.Quit(); });
  for (auto& q : quitters) q.join();
  t.Join();
  EXPECT_TRUE(t.cameUp);
  EXPECT_EQ(t.fake.Lines("quit").size(), 1u);
  EXPECT_EQ(t.exitRuns, 1);
  EXPECT_EQ(t.readyRuns, 1);
  for (const auto& f : files) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_TRUE(t.tray.temporaryIcons().empty());
  // After the quit nobody would remove a new one.
  t.tray.SetIcon("late");
  EXPECT_TRUE(t.tray.temporaryIcons().empty());
  EXPECT_EQ(t.fake.Lines("icon ").size(), 2u);
}

TEST(Systray, WithoutADisplayOrALibraryRunReturnsAndRunsNeitherAction) {
  for (bool libraryMissing : {false, true}) {
    mv::LogCapture log;
    mv::Loop loop;
    FakeTray fake;
    fake.NoDisplay();
    mv::tray::Systray tray(loop.executor(), libraryMissing ? fake.path() + ".gone" : fake.path());
    int runs = 0;
    EXPECT_FALSE(tray.Run([&] { ++runs; }, [&] { ++runs; }));
    EXPECT_EQ(runs, 0);
    const auto lines = log.lines();
    const bool logged = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.rfind("Unable to load tray library ", 0) == 0;
    });
    EXPECT_EQ(logged, libraryMissing);
  }
}

}  // namespace
}  // namespace mvtest
