// The client's app-data file and locale as a user meets them: first and later starts with
// different locale settings in the environment.
#include "app/app_data.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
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
  mvtest::Child c({MV_CLIENT_BIN, "-cmd"},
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

TEST(ClientData, ADamagedFileIsLoggedAndReplacedOnTheNextChange) {
  TempDir home;
  std::ofstream(home.path / ".moravel2.conf") << "{\"locale\":\"zh_CN\",\"proxyAll\":true}";
  std::string out;
  auto members = RunOnce(home, "C", &out);
  EXPECT_NE(out.find("decode appdata error: "), std::string::npos) << out;
  EXPECT_EQ(members["locale"], "zh_CN");  // the string member survived
  EXPECT_FALSE(members.contains("proxyAll"));
}

}  // namespace
