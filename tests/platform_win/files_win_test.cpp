// The Windows forms of the platform's file facilities, under Wine.
#include "platform/persist_file.hpp"
#include "platform/private_file.hpp"
#include "platform/temp_file.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace mv::platform {
namespace {

std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PrivateFileWin, OpenCreatesReplaceSwapsAndCopiesNeverOverwrite) {
  mvtest::TempDir dir;
  const std::string path = (dir.path / ".app.conf").string();
  auto first = OpenPrivateFile(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "");
  ASSERT_TRUE(std::filesystem::exists(path));

  ASSERT_TRUE(ReplacePrivateFile(path, "one"));
  ASSERT_TRUE(ReplacePrivateFile(path, "two"));
  auto read = OpenPrivateFile(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "two");
  // Nothing of the replacements is left beside the file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1);

  auto kept = KeepPrivateCopy(path, ".bad", "A");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, path + ".bad");
  auto again = KeepPrivateCopy(path, ".bad", "B");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, path + ".bad-1");
  EXPECT_EQ(Slurp(*kept), "A");
  EXPECT_EQ(Slurp(*again), "B");
}

TEST(PrivateFileWin, RefusesDirectoriesAndFilesTooLarge) {
  mvtest::TempDir dir;
  auto onDir = OpenPrivateFile(dir.path.string());
  ASSERT_FALSE(onDir);
  EXPECT_EQ(onDir.error().message, "open " + dir.path.string() + ": not a regular file (a directory)");

  const std::string big = (dir.path / "big").string();
  std::ofstream(big, std::ios::binary) << std::string(2 << 20, 'x');
  auto large = OpenPrivateFile(big, 1 << 20);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().message, "read " + big + ": file larger than 1 MiB");
  EXPECT_EQ(std::filesystem::file_size(big), std::uintmax_t{2} << 20);  // left as it was
}

TEST(SaveWin, WritesNewLeavesSameAndReplacesDifferent) {
  mvtest::TempDir dir;
  const std::string path = (dir.path / "helper.exe").string();
  ASSERT_TRUE(Save(path, "v1", 0744));
  EXPECT_EQ(Slurp(path), "v1");
  const auto written = std::filesystem::last_write_time(path);
  ASSERT_TRUE(Save(path, "v1", 0744));
  EXPECT_EQ(std::filesystem::last_write_time(path), written);  // the same bytes are not rewritten
  ASSERT_TRUE(Save(path, "version 2", 0744));
  EXPECT_EQ(Slurp(path), "version 2");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1);
}

TEST(SaveWin, MakeDirsMakesEveryLevelAndRefusesAFile) {
  mvtest::TempDir dir;
  const auto deep = dir.path / "a" / "b" / "c";
  ASSERT_TRUE(MakeDirs(deep.string(), 0744));
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  ASSERT_TRUE(MakeDirs(deep.string(), 0744));  // already there
  std::ofstream(dir.path / "file") << "x";
  EXPECT_FALSE(MakeDirs((dir.path / "file").string(), 0744));
}

TEST(DataDirWin, IsTheDirectoryAppDataNames) {
  const char* before = std::getenv("APPDATA");
  const std::string saved = before != nullptr ? before : "";
  mvtest::SetEnv("APPDATA", "C:\\Users\\someone\\AppData\\Roaming");
  auto dir = UserDataDir();
  mvtest::SetEnv("APPDATA", saved);
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, "C:\\Users\\someone\\AppData\\Roaming");
}

TEST(TempFileWin, HoldsTheBytesUnderANewName) {
  auto a = WriteTempFile("mvtest_icon", std::string("\0ico\r\n", 6));
  auto b = WriteTempFile("mvtest_icon", "other");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(std::filesystem::path(*a).filename().string().rfind("mvtest_icon", 0), 0u);
  EXPECT_EQ(Slurp(*a), std::string("\0ico\r\n", 6));
  std::filesystem::remove(*a);
  std::filesystem::remove(*b);
}

}  // namespace
}  // namespace mv::platform
