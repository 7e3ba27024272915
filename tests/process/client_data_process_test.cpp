// The client's app-data file and locale as a user meets them: first and later starts with
// different locale settings in the environment.
#include "app/app_data.hpp"
#include "process/offline_archive.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <csignal>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include "test_paths.hpp"
#include "support/posix_regex.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using mvtest::TempDir;

// Starts the client headless with `home` and `lang`, waits until it is up, stops it, and
// returns the app-data file's members.
mv::StringMap RunOnce(const TempDir& home, const std::string& lang, std::string* output = nullptr) {
  const TempDir dir;
  const auto archive = mvtest::OfflineArchive(dir);
  mvtest::Child c({MV_CLIENT_WITH_ARCHIVE_BIN, archive.string(), "-cmd"},
                  {{"HOME", home.path.string()}, {"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", lang}});
  EXPECT_TRUE(c.WaitForSignalHandler(SIGTERM, 10s)) << c.output();
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(10s), 0) << c.output();
  if (output) *output = c.output();
  const fs::path file = home.path / ".moravel2.conf";
  struct stat st {};
  EXPECT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  auto members = mv::DecodeJson<mv::StringMap>(s.str());
  EXPECT_TRUE(members.has_value()) << s.str();
  return members.value_or(mv::StringMap{});
}

TEST(ClientData, FirstStartStoresTheLocaleAndAClientIDThatLaterStartsKeep) {
  TempDir home;
  std::string out;
  auto first = RunOnce(home, "C", &out);
  EXPECT_NE(out.find("app data file: " + (home.path / ".moravel2.conf").string()), std::string::npos) << out;
  EXPECT_EQ(first["locale"], "en_US");
  EXPECT_TRUE(mv::test::ReMatch(first["uuid"], "[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}"))
      << first["uuid"];
  auto second = RunOnce(home, "C");
  EXPECT_EQ(second["uuid"], first["uuid"]);
  EXPECT_EQ(second["locale"], "en_US");
}

TEST(ClientData, LocaleComesFromTheEnvironmentOnceThenFromTheFile) {
  TempDir home;
  std::string out;
  EXPECT_EQ(RunOnce(home, "zh_CN.UTF-8", &out)["locale"], "zh_CN");
  EXPECT_NE(out.find("Using OS locale of current user: zh-CN"), std::string::npos) << out;
  // The stored locale wins over a different one in the environment.
  EXPECT_EQ(RunOnce(home, "C", &out)["locale"], "zh_CN");
  EXPECT_NE(out.find("Setting locale zh_CN"), std::string::npos) << out;
  EXPECT_EQ(out.find("Using OS locale"), std::string::npos) << out;
}

TEST(ClientData, ADamagedFileIsKeptAsideAndReplacedWithWhatDecoded) {
  TempDir home;
  const std::string damaged = "{\"locale\":\"zh_CN\",\"proxyAll\":true}";
  std::ofstream(home.path / ".moravel2.conf") << damaged;
  std::string out;
  auto members = RunOnce(home, "C", &out);
  EXPECT_NE(out.find("decode appdata error: "), std::string::npos) << out;
  EXPECT_EQ(members["locale"], "zh_CN");  // the string member survived
  EXPECT_FALSE(members.contains("proxyAll"));
  // The file as it was is kept beside it, and the log says where.
  auto kept = mv::test::ReSearch(out, "damaged appdata file kept as ([^\n]*)");
  ASSERT_TRUE(kept) << out;
  const fs::path copy = (*kept)[1];
  EXPECT_EQ(copy.parent_path(), home.path);
  std::ifstream in(copy, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), damaged);
}

// An app-data path the client must not read (it would wait for ever on a FIFO, read
// /dev/zero without end) or that is too large stops the start with a clear error.
TEST(ClientData, AnAppDataFileThatCannotBeReadStopsTheStart) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* says;  // after "client init error: " and the path
  } cases[] = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, ": not a regular file"},
      {"/dev/zero through a symlink", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       ": not a regular file"},
      {"a sparse file of 17 MiB",
       [](const fs::path& p) {
         std::ofstream(p) << "{}";
         fs::resize_file(p, std::uintmax_t{17} << 20);
       },
       ": file larger than 16 MiB"},
  };
  for (const auto& tc : cases) {
    TempDir home;
    const fs::path file = home.path / ".moravel2.conf";
    tc.make(file);
    mvtest::Child c({MV_CLIENT_BIN, "-cmd"}, {{"HOME", home.path.string()}, {"LANG", "C"}});
    EXPECT_EQ(c.Wait(20s), 1) << tc.name << ":\n" << c.output();
    EXPECT_NE(c.output().find("client init error: "), std::string::npos) << tc.name << ":\n" << c.output();
    EXPECT_NE(c.output().find(file.string() + tc.says), std::string::npos) << tc.name << ":\n" << c.output();
  }
}

}  // namespace
