// The tray on a real X desktop: the client (tray mode, the desktop tray library) connected to
// the reference service under Xvfb with a tray host (trayer), whose classic tray shows the
// connected icon; picking Quit from the icon's menu with the pointer ends the client with
// status 0; a client that cannot reach its service shows the error icon. The screen goes to
// build/screens/tray-connected.png, tray-menu.png and tray-failing.png.
#include "e2e_world.hpp"
#include "screen.hpp"
#include "support/posix_regex.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

namespace mvtest::desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Waits until `done` holds, looking again every 20 ms; false when `limit` passed first (a
// generous limit: only a fault should reach it).
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Standard output of `command` (a fixed command line of this test's).
std::string Output(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  return out;
}

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The full path of a program of the desktop tools (Child runs paths, not names).
std::string Which(const std::string& program) {
  auto words = Words(Output("command -v " + program));
  return words.empty() ? program : words.front();
}

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
};

std::optional<Box> Geometry(const std::string& display, const std::string& window) {
  const std::string out = Output("DISPLAY=" + display + " xdotool getwindowgeometry --shell " + window);
  Box b;
  for (auto [key, field] : {std::pair{"X", &b.x}, {"Y", &b.y}, {"WIDTH", &b.w}, {"HEIGHT", &b.h}}) {
    auto m = mv::test::ReSearch(out, std::string("(^|\n)") + key + "=(-?[0-9]+)");
    if (!m) return std::nullopt;
    *field = std::stoi((*m)[2]);
  }
  return b;
}

// Pixels of the connected icon's green shield inside `box` (the stopped one is grey).
int GreenPixels(const Screen& s, const Box& box) {
  int n = 0;
  for (int y = std::max(0, box.y); y < std::min(s.height, box.y + box.h); ++y) {
    for (int x = std::max(0, box.x); x < std::min(s.width, box.x + box.w); ++x) {
      const Rgb& p = s.at(x, y);
      if (p.g > p.r + 40 && p.g > p.b + 40) ++n;
    }
  }
  return n;
}

int TempIcons(const fs::path& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().starts_with("systray_temp_icon");
  return n;
}

// An X server with a tray host (trayer) and the client in tray mode on it, connected to a
// world's service made with `opt` (its tray and desktop settings are filled in here).
struct TrayDesktop {
  std::unique_ptr<Child> xvfb, trayer;
  std::string display;
  TempDir tmp;  // the client's temporary directory, where its icon files go
  std::unique_ptr<e2e::World> world;
  std::string icon;  // the icon's window
  std::optional<Box> box;
};

// Fills `d`; a failed step is a fatal failure of the test.
void StartTrayDesktop(TrayDesktop& d, e2e::WorldOptions opt) {
  // An X server on a display number of its own choosing, which it prints when ready.
  // -noreset: by default the server resets when its last client leaves, and a client that
  // connects during the reset (the tray host, right after the probe below) is refused.
  d.xvfb = std::make_unique<Child>(std::vector<std::string>{
      Which("Xvfb"), "-displayfd", "1", "-screen", "0", "320x200x24", "-nolisten", "tcp", "-noreset"});
  Child& xvfb = *d.xvfb;
  std::string& display = d.display;
  ASSERT_TRUE(WaitUntil([&] {
    auto m = mv::test::ReSearch(xvfb.output(), "(^|\n)([0-9]+)\n");
    if (!m) return false;
    display = ":" + (*m)[2];
    return true;
  })) << xvfb.output();

  // The number comes once the server listens; still, a client that connects at once was seen
  // to fail on a loaded machine, so wait until one gets an answer.
  ASSERT_TRUE(WaitUntil([&] { return !Output("DISPLAY=" + display + " xdotool getdisplaygeometry 2>/dev/null").empty(); }))
      << xvfb.output();
  d.trayer = std::make_unique<Child>(
      std::vector<std::string>{Which("trayer"), "--edge", "top", "--align", "left", "--widthtype", "pixel", "--width",
                               "48", "--heighttype", "pixel", "--height", "32", "--transparent", "false", "--tint",
                               "0xffffff", "--SetDockType", "true"},
      std::map<std::string, std::string>{{"DISPLAY", display}});
  ASSERT_TRUE(WaitUntil([&] { return !Output("DISPLAY=" + display + " xdotool search --class trayer").empty(); }))
      << d.trayer->output();

  opt.tray = true;
  // No session bus: the library falls back to the classic tray icon, which trayer draws.
  opt.clientEnv.insert({{"DISPLAY", display}, {"DBUS_SESSION_BUS_ADDRESS", ""}, {"NO_AT_BRIDGE", "1"},
                        {"TMPDIR", d.tmp.path.string()},
                        // In the sanitizer build: what the toolkit keeps to the end is not the client's leak.
                        {"LSAN_OPTIONS", "suppressions=" + std::string(MV_SOURCE_DIR) + "/tests/desktop/gtk.lsan-supp"}});
  d.world = std::make_unique<e2e::World>(opt);
  e2e::World& w = *d.world;
  ASSERT_TRUE(w.ok()) << w.why();
  ASSERT_TRUE(w.WaitClientStarted()) << w.why();

  // The icon is the visible window titled after the program, inside trayer's panel.
  ASSERT_TRUE(WaitUntil([&] {
    auto found = Words(Output("DISPLAY=" + display + " xdotool search --onlyvisible --name '^moravel$'"));
    if (found.size() != 1) return false;
    d.icon = found.front();
    return true;
  })) << w.client().output();
  d.box = Geometry(display, d.icon);
  ASSERT_TRUE(d.box);
}

TEST(TrayDesktop, ConnectedIconShowsAndQuitFromTheMenuEndsTheClient) {
  TrayDesktop d;
  ASSERT_NO_FATAL_FAILURE(StartTrayDesktop(d, {}));
  e2e::World& w = *d.world;
  const std::string& display = d.display;
  const std::string& icon = d.icon;
  const TempDir& tmp = d.tmp;
  const auto& box = d.box;
  ASSERT_TRUE(w.WaitClientLog("tunnel established", 1, 60s)) << w.client().output();

  // The connected icon is drawn once the state has reached the tray.
  std::optional<Screen> shot;
  const bool green = WaitUntil([&] {
    shot = Capture(display);
    return shot && GreenPixels(*shot, *box) >= 100;
  });
  const fs::path screens = fs::path(MV_BUILD_DIR) / "screens";
  fs::create_directories(screens);
  if (shot) WritePng(*shot, (screens / "tray-connected.png").string());
  ASSERT_TRUE(green) << "shot " << shot.has_value() << " green on screen " << (shot ? GreenPixels(*shot, {0, 0, shot->width, shot->height}) : -1) << " icon at " << box->x << "," << box->y << " " << box->w << "x" << box->h << "\n"
                     << w.client().output();
  // The stopped icon shown at start and the connected one: a file each, until the end.
  EXPECT_GE(TempIcons(tmp.path), 2);

  // A click on the icon opens its menu, a window of the client's beside the icon's.
  const std::string windows = "DISPLAY=" + display + " xdotool search --onlyvisible --class client_with_archive";
  Output("DISPLAY=" + display + " xdotool mousemove --window " + icon + " " + std::to_string(box->w / 2) + " " +
         std::to_string(box->h / 2) + " click 1");
  std::string menu;
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& id : Words(Output(windows))) {
      auto g = Geometry(display, id);
      if (id != icon && g && g->h > 60) menu = id;
    }
    return !menu.empty();
  })) << Output(windows);
  auto menuBox = Geometry(display, menu);
  ASSERT_TRUE(menuBox);
  if (auto s = Capture(display)) WritePng(*s, (screens / "tray-menu.png").string());

  // Quit is the last item: point at it, then click.
  const int qx = menuBox->x + menuBox->w / 2, qy = menuBox->y + menuBox->h - 14;
  Output("DISPLAY=" + display + " xdotool mousemove " + std::to_string(qx) + " " + std::to_string(qy) +
         " click 1");
  const int status = w.client().Wait(60s);
  const std::string log = w.client().output();
  EXPECT_EQ(status, 0) << log;
  EXPECT_NE(log.find("calling exit func"), std::string::npos) << log;
  EXPECT_NE(log.find("exit with error: <nil>"), std::string::npos) << log;
  EXPECT_NE(log.find("exit with error: exit from systray"), std::string::npos) << log;
  EXPECT_NE(log.find("components stopped"), std::string::npos) << log;
  EXPECT_EQ(TempIcons(tmp.path), 0);
}

// Pixels of the error icon's red shield inside `box`.
int RedPixels(const Screen& s, const Box& box) {
  int n = 0;
  for (int y = std::max(0, box.y); y < std::min(s.height, box.y + box.h); ++y) {
    for (int x = std::max(0, box.x); x < std::min(s.width, box.x + box.w); ++x) {
      const Rgb& p = s.at(x, y);
      if (p.r > p.g + 40 && p.r > p.b + 40) ++n;
    }
  }
  return n;
}

// A client whose service drops every control request: the tray shows the error icon while
// the client tries again by itself, not the grey one of a deliberate Disconnect.
TEST(TrayDesktop, TheErrorIconShowsWhileTheClientFailsToConnect) {
  e2e::WorldOptions opt;
  opt.serviceArgs = {"--front-fail", "0=drop", "--front-fail", "1=drop"};
  opt.clientEnv = {{"MV_TEST_CONNECT_RETRY", "1000,3000"}};
  TrayDesktop d;
  ASSERT_NO_FATAL_FAILURE(StartTrayDesktop(d, opt));
  e2e::World& w = *d.world;
  ASSERT_TRUE(w.WaitClientLog("[backend] next try to connect in", 1, 60s)) << w.client().output();
  std::optional<Screen> shot;
  const bool red = WaitUntil([&] {
    shot = Capture(d.display);
    return shot && RedPixels(*shot, *d.box) >= 100;
  });
  const fs::path screens = fs::path(MV_BUILD_DIR) / "screens";
  fs::create_directories(screens);
  if (shot) WritePng(*shot, (screens / "tray-failing.png").string());
  ASSERT_TRUE(red) << "red on screen " << (shot ? RedPixels(*shot, {0, 0, shot->width, shot->height}) : -1) << "\n"
                   << w.client().output();
  EXPECT_LT(GreenPixels(*shot, *d.box), 10);
}

}  // namespace
}  // namespace mvtest::desktop
