// The client as a user starts it: a real process, its log, signals and exit statuses. One
// that runs gets the product's resources with addresses of its own (OfflineArchive); the
// product's program itself answers its command line.
#include "process/offline_archive.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"
#include "support/ustar.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include "test_paths.hpp"
#include "support/posix_regex.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using mvtest::MakeArchive;
using mvtest::TempDir;

// A home of its own, the data directory under it, and no display.
std::map<std::string, std::string> EmptyHome(const TempDir& home) {
  // An empty XDG_DATA_HOME counts as unset, so data goes to .local/share under this home. The
  // empty display variables keep the tray off even when the tests run inside a desktop session.
  return {{"HOME", home.path.string()}, {"XDG_DATA_HOME", ""}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
}

// Every start writes the tray library out first; an archive for a later step's failure
// carries a stand-in.
std::map<std::string, std::string> WithTrayLibrary(std::map<std::string, std::string> files) {
  // The map is taken by value, so the caller's own is unchanged; an entry already under this name
  // would be replaced.
  files["systray/libmoravel-tray.so"] = "stand-in";
  return files;
}

TEST(ClientProcess, HeadlessRunsUntilASignalThenEndsCleanly) {
  struct Case {
    int signo;
    const char* name;
  } cases[] = {{SIGTERM, "terminated"}, {SIGINT, "interrupt"}, {SIGQUIT, "quit"}};
  for (auto [signo, name] : cases) {
    TempDir home;
    const TempDir dir;
    const auto archive = mvtest::OfflineArchive(dir);
    mvtest::Child c({MV_CLIENT_WITH_ARCHIVE_BIN, archive.string(), "-cmd"}, EmptyHome(home));
    ASSERT_TRUE(c.WaitForOutput("starting", 10s)) << c.output();
    ASSERT_TRUE(c.WaitForSignalHandler(signo, 10s));
    std::this_thread::sleep_for(100ms);  // still running, not ended by itself
    c.Signal(signo);
    EXPECT_EQ(c.Wait(10s), 0) << name;
    std::string out = c.output();
    EXPECT_TRUE(mv::test::ReSearch(out, R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Moravel 0\.9\.6)"))
        << out;
    EXPECT_NE(out.find(std::string("got signal \"") + name + "\", exiting..."), std::string::npos) << out;
    EXPECT_EQ(out.find("no exit func remaining, exit now"), out.rfind("no exit func remaining, exit now"));
    EXPECT_NE(out.find("exit with error: <nil>"), std::string::npos) << out;
  }
}

TEST(ClientProcess, HangupIsIgnoredAndALaterSignalStillEnds) {
  TempDir home;
  const TempDir dir;
  const auto archive = mvtest::OfflineArchive(dir);
  mvtest::Child c({MV_CLIENT_WITH_ARCHIVE_BIN, archive.string(), "-cmd=true"}, EmptyHome(home));
  ASSERT_TRUE(c.WaitForSignalHandler(SIGHUP, 10s));
  c.Signal(SIGHUP);
  std::this_thread::sleep_for(100ms);
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(10s), 0);
  EXPECT_EQ(c.output().find("hangup"), std::string::npos);
}

TEST(ClientProcess, TrayModeWithoutADisplayRunsHeadless) {
  TempDir home;
  const TempDir dir;
  const auto archive = mvtest::OfflineArchive(dir);
  mvtest::Child c({MV_CLIENT_WITH_ARCHIVE_BIN, archive.string()}, EmptyHome(home));
  ASSERT_TRUE(c.WaitForOutput("no display to show the tray icon on, running without it", 10s)) << c.output();
  // The tray library was written out all the same.
  EXPECT_TRUE(fs::is_regular_file(home.path / ".local/share/moravel/systray/libmoravel-tray.so"));
  ASSERT_TRUE(c.WaitForSignalHandler(SIGINT, 10s));
  c.Signal(SIGINT);
  EXPECT_EQ(c.Wait(10s), 0);
}

// Asking for help exits with 0 and a bad command line with 2, yet the usage text is printed in
// both cases.
TEST(ClientProcess, CommandLineErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  } cases[] = {
      {{"-cmd=maybe"}, 2, "invalid boolean value \"maybe\" for -cmd"},
      {{"-verbose"}, 2, "flag provided but not defined: -verbose"},
      {{"-h"}, 0, "command line without launching gui"},
  };
  for (auto& tc : cases) {
    std::vector<std::string> argv{MV_CLIENT_BIN};
    argv.insert(argv.end(), tc.args.begin(), tc.args.end());
    mvtest::Child c(argv);
    EXPECT_EQ(c.Wait(10s), tc.status) << tc.args[0];
    std::string out = c.output();
    EXPECT_NE(out.find(tc.says), std::string::npos) << out;
    EXPECT_NE(out.find("Usage of "), std::string::npos) << out;
    // The flag on one line and its description after four spaces and a tab is the layout of Go's
    // flag package.
    EXPECT_NE(out.find("  -cmd\n    \tcommand line without launching gui"), std::string::npos);
  }
}

TEST(ClientProcess, StartUpFailuresEndWithStatusOne) {
  const std::string kLocale = "{\"I_APP_NAME\":\"Moravel\"}";
  TempDir noLocale;
  TempDir noTray;
  TempDir dir;
  fs::path garbage = dir.path / "garbage.tar";
  // A tar header is a 512-byte block, so 700 bytes supply a whole block to read, and its contents
  // are not a valid header.
  std::ofstream(garbage) << std::string(700, 'x');
  // Apart from the garbage file, an archive lacks one thing the start needs: config.json, then the
  // translations, then the tray library. The pieces needed earlier are present, so the start gets
  // as far as the failure named in says.
  struct Case {
    fs::path archive;
    const char* says;
  } cases[] = {
      {garbage, "client init error: Unable to read next tar header"},
      {MakeArchive(dir, WithTrayLibrary({{"data/domains.txt", "example.com\n"}, {"locale/en.json", kLocale}})),
       "client init error: file does not exist"},
      {MakeArchive(noLocale, WithTrayLibrary({{"config.json", "{}"}})),
       "client init error: Not found any translations, locale not set"},
      {MakeArchive(noTray, {{"config.json", "{}"}}), "Unable to read libmoravel-tray.so: file does not exist"},
  };
  for (auto& tc : cases) {
    // This program takes the archive's path as its first argument, ahead of the usual flags.
    mvtest::Child c({MV_CLIENT_WITH_ARCHIVE_BIN, tc.archive.string(), "-cmd"}, EmptyHome(dir));
    EXPECT_EQ(c.Wait(10s), 1);
    EXPECT_NE(c.output().find(tc.says), std::string::npos) << c.output();
  }
  TempDir bad;
  // The JSON breaks off after the colon while the other pieces are in place, so decoding the
  // configuration is what must fail. The check stops at the common prefix and leaves the decoder's
  // wording open.
  auto broken = MakeArchive(bad, WithTrayLibrary({{"config.json", "{\"httpAddr\": "}, {"locale/en.json", kLocale}}));
  mvtest::Child c({MV_CLIENT_WITH_ARCHIVE_BIN, broken.string(), "-cmd"}, EmptyHome(bad));
  EXPECT_EQ(c.Wait(10s), 1);
  EXPECT_NE(c.output().find("client init error: "), std::string::npos) << c.output();
}

}  // namespace
