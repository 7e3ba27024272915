// Save: a carried file reaches the disk once, an identical one is left alone, a different
// one is replaced whole.
#include "platform/persist_file.hpp"
#include "support/temp_dir.hpp"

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

struct stat Stat(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st;
}

TEST(Save, WritesOnlyWhatDiffersAndReplacesByANewFile) {
  TempDir dir;
  const std::string path = (dir.path / "lib.so").string();
  const std::string big(200000, 'x');  // several read blocks

  ASSERT_TRUE(mv::platform::Save(path, big, 0644));
  EXPECT_EQ(Read(path), big);
  EXPECT_EQ(Stat(path).st_mode & 07777, 0644u);
  const auto first = Stat(path);

  // The same bytes: the very same file, untouched; only a wrong mode is put right.
  ::chmod(path.c_str(), 0600);
  ASSERT_TRUE(mv::platform::Save(path, big, 0644));
  const auto same = Stat(path);
  EXPECT_EQ(same.st_ino, first.st_ino);
  EXPECT_EQ(same.st_mtim.tv_sec, first.st_mtim.tv_sec);
  EXPECT_EQ(same.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
  EXPECT_EQ(same.st_mode & 07777, 0644u);

  // Different bytes, one longer and one a prefix: a new file takes the name, so a process
  // holding the old one open (or mapped) keeps it whole.
  for (const std::string& data : {big + "y", std::string(100, 'x')}) {
    std::ifstream held(path, std::ios::binary);
    ASSERT_TRUE(mv::platform::Save(path, data, 0644));
    EXPECT_EQ(Read(path), data);
    std::ostringstream old;
    old << held.rdbuf();
    EXPECT_NE(old.str(), data);
    EXPECT_EQ(Stat(path).st_mode & 07777, 0644u);
  }
  // No stray new files left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace mvtest
