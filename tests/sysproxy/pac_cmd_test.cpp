// The helper program on real desktop settings: GSettings through the keyfile backend and
// KDE's kioslaverc, both in a temporary config directory.
#include "platform/run_program.hpp"
#include "support/private_desktop.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using mvtest::PrivateDesktop;

constexpr const char* kUrl = "http://127.0.0.1:40000/abcdefghijklmnopqrstuvwxyz012345/mvx.pac";
// Looked up as a literal substring of the helper's output, so the two spaces after `on` count.
constexpr const char* kUsage = "[show | on  <pac url> | off [prefix-of-old-pac-url]]";

struct Ran {
  int status = -1;
  std::string out;  // standard output alone
  std::string all;  // with standard error
};

// Runs the command twice, once for each kind of capture: `status` and `out` come from the first
// run, `all` from the second. `on` and `off` are therefore applied twice, and `all` shows what the
// second application said. If either launch fails, the status stays -1, which none of the tests
// expects.
Ran PacCmd(std::vector<std::string> args) {
  args.insert(args.begin(), MV_PAC_CMD_BIN);
  Ran r;
  auto out = mv::platform::RunProgramStdout(args);
  auto all = mv::platform::RunProgram(args);
  if (!out || !all) return r;
  r.status = out->exitStatus;
  r.out = out->output;
  r.all = all->output;
  return r;
}

TEST(PacCmdGnome, OnShowOffRoundTrip) {
  // XDG_CURRENT_DESKTOP is a colon-separated list, and the helper has to find GNOME although
  // another entry comes first.
  PrivateDesktop desktop("ubuntu:GNOME");
  EXPECT_EQ(PacCmd({"show"}).out, "");

  ASSERT_EQ(PacCmd({"on", kUrl}).status, 0);
  EXPECT_EQ(desktop.Get("mode"), "'auto'");
  EXPECT_EQ(desktop.Get("autoconfig-url"), std::string("'") + kUrl + "'");
  auto shown = PacCmd({"show"});
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.out, std::string(kUrl) + "\n");

  // Another program's prefix leaves the setting alone.
  EXPECT_EQ(PacCmd({"off", "http://127.0.0.1:40001/"}).status, 0);
  EXPECT_EQ(desktop.Get("mode"), "'auto'");

  // The prefix stops before the file name, which is enough to claim the address stored above.
  EXPECT_EQ(PacCmd({"off", "http://127.0.0.1:40000/abcdefghijklmnopqrstuvwxyz012345/"}).status, 0);
  EXPECT_EQ(desktop.Get("mode"), "'none'");
  EXPECT_EQ(desktop.Get("autoconfig-url"), "''");
  EXPECT_EQ(PacCmd({"show"}).out, "");
}

TEST(PacCmdGnome, OffKeepsAManualProxyAndShowIgnoresAnUnusedScript) {
  PrivateDesktop desktop;
  desktop.Set("autoconfig-url", kUrl);
  desktop.Set("mode", "manual");
  // The address is not in effect, so there is nothing to show.
  EXPECT_EQ(PacCmd({"show"}).out, "");
  // The address matches, so it is cleared; the mode stays because the manual proxy does not depend
  // on the script.
  EXPECT_EQ(PacCmd({"off", kUrl}).status, 0);
  EXPECT_EQ(desktop.Get("mode"), "'manual'");
  EXPECT_EQ(desktop.Get("autoconfig-url"), "''");
}

TEST(PacCmdGnome, UrlIsStoredVerbatimAndNeverRun) {
  PrivateDesktop desktop;
  const auto marker = desktop.config() / "ran";
  // `${IFS}` gives a shell its separator without a space in the URL. The three parts try a command
  // after `;`, a `$( )` substitution and a backtick substitution, so a shell that evaluated the
  // string would run `touch` on the marker.
  const std::string url = "http://127.0.0.1:1/x.pac;touch${IFS}" + marker.string() + "$(touch${IFS}" +
                          marker.string() + ")`touch${IFS}" + marker.string() + "`";
  ASSERT_EQ(PacCmd({"on", url}).status, 0);
  EXPECT_EQ(PacCmd({"show"}).out, url + "\n");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(PacCmd, RefusesBadCommandLines) {
  PrivateDesktop desktop;
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{}, 2},
      {{"bogus"}, 2},
      {{"on"}, 2},
      {{"on", "a", "b"}, 2},
      {{"show", "x"}, 2},
      {{"on", "http://a/x.pac\nhttp://b/y.pac"}, 2},  // "show" could not print it on one line
      {{"on", ""}, 2},
  };
  for (const auto& c : cases) {
    auto r = PacCmd(c.args);
    EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
    // The usage text is expected for the empty line, "bogus" and a bare "on". The cases with two
    // or more arguments have their status checked and nothing more.
    if (c.args.size() < 2) {
      EXPECT_NE(r.all.find(kUsage), std::string::npos) << r.all;
    }
  }
  // 'none' is the mode a fresh keyfile reports, so a refused command that had still written its
  // setting would show up here.
  EXPECT_EQ(desktop.Get("mode"), "'none'");
}

TEST(PacCmd, WithoutAKnownDesktopShowsNothingAndCannotSet) {
  PrivateDesktop desktop("Unknown-WM");
  auto shown = PacCmd({"show"});
  EXPECT_EQ(shown.status, 0);
  // Checks `all` rather than `out`, so a warning on standard error would fail too.
  EXPECT_EQ(shown.all, "");
  auto on = PacCmd({"on", kUrl});
  // Status 1 tells a desktop that cannot be set from a bad command line, which gives 2.
  EXPECT_EQ(on.status, 1);
  EXPECT_NE(on.all.find("no desktop proxy setting known for XDG_CURRENT_DESKTOP=\"Unknown-WM\""),
            std::string::npos)
      << on.all;
  EXPECT_EQ(desktop.Get("mode"), "'none'");
}

TEST(PacCmdKde, EditsItsGroupAndKeepsTheRestOfTheFile) {
  PrivateDesktop desktop("KDE");
  // PrivateDesktop names the config directory without making it, and an ofstream does not create
  // missing directories.
  std::filesystem::create_directories(desktop.config());
  std::ofstream(desktop.config() / "kioslaverc") << "[Cache]\nMaxCacheSize=5120\n\n"
                                                    "[Proxy Settings]\nNoProxyFor=localhost\nProxyType=1\n"
                                                    "httpProxy=http://corp:3128\n\n[UserAgent]\nX=1\n";
  EXPECT_EQ(PacCmd({"show"}).out, "");  // a manual proxy, no script

  ASSERT_EQ(PacCmd({"on", kUrl}).status, 0);
  // The whole file is compared: ProxyType goes from 1 to 2 in its old place, the script key is
  // added at the end of its group ahead of the blank line, and the other groups keep their bytes.
  EXPECT_EQ(desktop.KdeFile(),
            std::string("[Cache]\nMaxCacheSize=5120\n\n[Proxy Settings]\nNoProxyFor=localhost\nProxyType=2\n"
                        "httpProxy=http://corp:3128\nProxy Config Script=") +
                kUrl + "\n\n[UserAgent]\nX=1\n");
  EXPECT_EQ(PacCmd({"show"}).out, std::string(kUrl) + "\n");

  EXPECT_EQ(PacCmd({"off", "http://elsewhere/"}).status, 0);
  EXPECT_EQ(PacCmd({"show"}).out, std::string(kUrl) + "\n");
  ASSERT_EQ(PacCmd({"off", kUrl}).status, 0);
  EXPECT_EQ(PacCmd({"show"}).out, "");
  // Removal switches the proxy off with 0; the manual type 1 from before `on` does not come back.
  EXPECT_NE(desktop.KdeFile().find("ProxyType=0\n"), std::string::npos);
  EXPECT_NE(desktop.KdeFile().find("[UserAgent]\nX=1\n"), std::string::npos);
}

TEST(PacCmdKde, MakesTheFileWhenThereIsNone) {
  PrivateDesktop desktop("KDE");
  // Neither the file nor its directory exists at this point, so `on` has to make both.
  ASSERT_EQ(PacCmd({"on", kUrl}).status, 0);
  EXPECT_EQ(desktop.KdeFile(), std::string("[Proxy Settings]\nProxyType=2\nProxy Config Script=") + kUrl + "\n");
}

}  // namespace
