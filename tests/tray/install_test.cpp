// Putting the native tray library on disk: where it goes, and the errors that stop the start.
#include "support/temp_dir.hpp"
#include "tray/install.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace mvtest {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(InstallNativeLibrary, PutsTheLibraryUnderSystrayOrSaysWhyNot) {
  TempDir dir;
  auto path = mv::tray::InstallNativeLibrary(std::string_view("ELF"), dir.path.string());
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(*path, (dir.path / "systray/libmoravel-tray.so").string());
  EXPECT_EQ(Read(*path), "ELF");
  EXPECT_EQ(fs::status(dir.path / "systray").permissions(), fs::perms(0755));

  std::ofstream(dir.path / "file") << "not a directory";
  struct Case {
    mv::Result<std::string_view> library;
    std::string dataDir;
    std::string says;
  } cases[] = {
      {mv::Fail(mv::Error::NotFound()), dir.path.string(), "Unable to read libmoravel-tray.so: file does not exist"},
      {std::string_view("ELF"), (dir.path / "file").string(),
       "Unable to create directory " + (dir.path / "file/systray").string() + " to hold libmoravel-tray.so: "},
  };
  for (auto& tc : cases) {
    auto r = mv::tray::InstallNativeLibrary(tc.library, tc.dataDir);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind(tc.says, 0), 0u) << r.error().message;
  }
  // The file cannot be written: a directory stands where it goes.
  TempDir blocked;
  fs::create_directories(blocked.path / "systray/libmoravel-tray.so");
  auto r = mv::tray::InstallNativeLibrary(std::string_view("ELF"), blocked.path.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("Unable to save libmoravel-tray.so to " +
                                        (blocked.path / "systray/libmoravel-tray.so").string() + ": ",
                                    0),
            0u)
      << r.error().message;
}

}  // namespace
}  // namespace mvtest
