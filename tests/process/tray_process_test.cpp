// The client in tray mode over the scriptable tray library, carried in its archive where the
// desktop library goes: the main routine runs once the tray is up, a failed start-up still
// ends the process, and a signal ends it in order with the tray's quit among the exit
// functions and every temporary icon file removed.
#include "process/offline_archive.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sstream>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using mvtest::TempDir;

// The product's resources for a client on its own (OfflineArchive) with the scriptable tray
// library, and `drop` left out.
fs::path ArchiveWithFakeTray(const TempDir& dir, const std::string& drop = "") {
  std::ostringstream edit;
  edit << "cp '" << MV_TRAY_FAKE_LIB << "' systray/libmoravel-tray.so";
  if (!drop.empty()) edit << " && rm '" << drop << "'";
  return mvtest::OfflineArchive(dir, edit.str());
}

std::map<std::string, std::string> TrayEnv(const TempDir& dir) {
  fs::create_directories(dir.path / "home");
  fs::create_directories(dir.path / "tmp");
  // Any display name will do: the scriptable library opens none.
  return {{"HOME", (dir.path / "home").string()}, {"XDG_DATA_HOME", ""}, {"DISPLAY", ":fake"},
          {"TMPDIR", (dir.path / "tmp").string()}};
}

int TempIcons(const fs::path& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().starts_with("systray_temp_icon");
  return n;
}

TEST(TrayProcess, ATerminatedClientQuitsTheTrayOnceAndRemovesItsIcons) {
  TempDir dir;
  const auto archive = ArchiveWithFakeTray(dir);
  mvtest::Child c({MV_CLIENT_WITH_ARCHIVE_BIN, archive.string()}, TrayEnv(dir));
  ASSERT_TRUE(c.WaitForSignalHandler(SIGTERM, 30s)) << c.output();
  // Start showed the stopped icon: one temporary file, kept until the end.
  EXPECT_GE(TempIcons(dir.path / "tmp"), 1);
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(30s), 0) << c.output();
  const std::string out = c.output();
  EXPECT_NE(out.find("calling exit func"), std::string::npos) << out;
  EXPECT_NE(out.find("exit with error: <nil>"), std::string::npos) << out;
  // The native loop ended after the tray's quit, and said so.
  EXPECT_NE(out.find("exit with error: exit from systray"), std::string::npos) << out;
  EXPECT_NE(out.find("components stopped"), std::string::npos) << out;
  EXPECT_EQ(out.find("running without it"), std::string::npos) << out;
  EXPECT_EQ(TempIcons(dir.path / "tmp"), 0);
}

TEST(TrayProcess, AMissingTrayIconEndsTheStartUpAndTheProcess) {
  TempDir dir;
  const auto archive = ArchiveWithFakeTray(dir, "icons/error/24.ico");
  mvtest::Child c({MV_CLIENT_WITH_ARCHIVE_BIN, archive.string()}, TrayEnv(dir));
  EXPECT_EQ(c.Wait(30s), 1) << c.output();
  EXPECT_NE(c.output().find("client init error: file does not exist"), std::string::npos) << c.output();
}

}  // namespace
