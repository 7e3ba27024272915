// The auto-updater against the reference service, on a copy of the built client in a
// temporary directory (stripped, as a shipped build is; never the build's own file). The
// offered build is that copy with its version string changed, so it runs, and says so.
#include "e2e_world.hpp"

#include "test_paths.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace mvtest::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

std::string Sha256Hex(const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += {kDigits[d[i] >> 4], kDigits[d[i] & 15]};
  return out;
}

// The installed build, the build on offer and a pristine copy to make patches from.
struct Builds {
  TempDir dir;
  fs::path installed = dir.path / "app" / "moravel";
  fs::path offered = dir.path / "offer" / "moravel-0.9.7";
  fs::path base = dir.path / "offer" / "moravel-0.9.6";
  std::string before, after;
  std::string why;

  Builds() {
    fs::create_directories(installed.parent_path());
    fs::create_directories(offered.parent_path());
    const std::string cmd = "strip -o '" + installed.string() + "' '" MV_CLIENT_WITH_ARCHIVE_BIN "'";
    if (std::system(cmd.c_str()) != 0) {
      why = "cannot strip a copy of the client";
      return;
    }
    before = ReadFile(installed);
    // The version string occurs once, in the build's version object.
    const std::string from("0.9.6\0", 6), to("0.9.7\0", 6);
    const auto at = before.find(from);
    if (at == std::string::npos || before.find(from, at + 1) != std::string::npos) {
      why = "the version string does not occur exactly once";
      return;
    }
    after = before;
    after.replace(at, from.size(), to);
    WriteFile(offered, after);
    WriteFile(base, before);
  }
};

// A client (the installed copy) against a service offering 0.9.7, with update periods of
// FIRST, INTERVAL and RETRY milliseconds.
WorldOptions UpdateWorld(const Builds& b, std::vector<std::string> serviceArgs, const char* schedule) {
  WorldOptions o;
  o.serviceArgs = {"--update-file", b.offered.string(), "--update-version", "0.9.7"};
  o.serviceArgs.insert(o.serviceArgs.end(), serviceArgs.begin(), serviceArgs.end());
  o.clientProgram = b.installed.string();
  o.clientEnv = {{"MV_TEST_UPDATE_SCHEDULE", schedule}};
  return o;
}

std::string CheckLine(const std::string& version, const std::string& file) {
  return "update check from " + version + " (linux/amd64), checksum " + Sha256Hex(file);
}

// After an install the next check names the new version and the new file; the new file
// is what runs at the next start.
void ExpectInstalledAndRunning(World& w, const Builds& b) {
  EXPECT_EQ(ReadFile(b.installed), b.after);
  EXPECT_TRUE((fs::status(b.installed).permissions() & fs::perms::owner_exec) != fs::perms::none);
  EXPECT_FALSE(fs::exists(b.installed.parent_path() / ".moravel.old"));
  EXPECT_FALSE(fs::exists(b.installed.parent_path() / ".moravel.new"));
  EXPECT_TRUE(w.WaitClientLog("version update [0.9.6 -> 0.9.7]")) << w.client().output();
  EXPECT_TRUE(w.service().WaitForOutput(CheckLine("0.9.7", b.after), 30s)) << w.service().output();

  w.client().Signal(SIGTERM);
  EXPECT_EQ(w.client().Wait(30s), 0);
  w.RestartClient();
  ASSERT_TRUE(w.WaitClientStarted()) << w.why();
  EXPECT_TRUE(w.WaitClientLog("Moravel 0.9.7 starting")) << w.client().output();
}

TEST(UpdateE2E, FullBuildIsInstalledAndRunsAtTheNextStart) {
  Builds b;
  ASSERT_TRUE(b.why.empty()) << b.why;
  World w(UpdateWorld(b, {}, "50,300,600000"));
  ASSERT_TRUE(w.ok()) << w.why();
  ASSERT_TRUE(w.WaitClientLog("version update [0.9.6 -> 0.9.7]")) << w.client().output();
  const std::string log = w.client().output();
  EXPECT_NE(log.find("download update from: https://update.moravel.test/files/moravel-0.9.7\n"), std::string::npos)
      << log;
  EXPECT_TRUE(w.service().output().find(CheckLine("0.9.6", b.before)) != std::string::npos);
  ExpectInstalledAndRunning(w, b);
}

TEST(UpdateE2E, PatchMadeFromTheInstalledBytesIsApplied) {
#if defined(__SANITIZE_ADDRESS__)
  // An instrumented client is over 100 MB even stripped, and bsdiff needs minutes and
  // gigabytes for it. Under the sanitizers real patches are applied by the updater's own
  // tests.
  GTEST_SKIP() << "the instrumented client is too large to diff here";
#endif
  Builds b;
  ASSERT_TRUE(b.why.empty()) << b.why;
  World w(UpdateWorld(b, {"--update-base", b.base.string()}, "50,300,600000"));
  ASSERT_TRUE(w.ok()) << w.why();
  ASSERT_TRUE(w.WaitClientLog("version update [0.9.6 -> 0.9.7]")) << w.client().output();
  const std::string log = w.client().output();
  EXPECT_NE(log.find("download update from: https://update.moravel.test/files/moravel-0.9.7.bsdiff"),
            std::string::npos) << log;
  EXPECT_NE(w.service().output().find("GET moravel-0.9.7.bsdiff"), std::string::npos);
  ExpectInstalledAndRunning(w, b);
}

TEST(UpdateE2E, FirstFrontDroppingTheDownloadFallsToTheNext) {
  Builds b;
  ASSERT_TRUE(b.why.empty()) << b.why;
  World w(UpdateWorld(b, {"--front-fail", "0=drop"}, "50,300,600000"));
  ASSERT_TRUE(w.ok()) << w.why();
  ASSERT_TRUE(w.WaitClientLog("version update [0.9.6 -> 0.9.7]")) << w.client().output();
  EXPECT_NE(w.client().output().find("fail to get patch: "), std::string::npos) << w.client().output();
  EXPECT_EQ(ReadFile(b.installed), b.after);
}

// A spoilt offer never changes the installed file, and the next check comes after the
// retry period (short here), not the interval (an hour here).
TEST(UpdateE2E, SpoiltOffersLeaveTheFileAndRetry) {
  struct Case {
    const char* tamper;
    const char* wantError;
  };
  const Case cases[] = {
      {"missing", "Updated file has wrong checksum"},  // a 404 page is no build
      {"checksum", "Updated file has wrong checksum"},
      {"signature", "error to apply patch: "},
      {"empty-signature", "error to apply patch: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tamper);
    Builds b;
    ASSERT_TRUE(b.why.empty()) << b.why;
    World w(UpdateWorld(b, {"--update-tamper", c.tamper}, "50,3600000,100"));
    ASSERT_TRUE(w.ok()) << w.why();
    ASSERT_TRUE(w.WaitClientLog("error to apply patch: ", 2)) << w.client().output();
    const std::string log = w.client().output();
    EXPECT_NE(log.find(c.wantError), std::string::npos) << log;
    EXPECT_EQ(log.find("version update"), std::string::npos) << log;
    EXPECT_EQ(ReadFile(b.installed), b.before);
    EXPECT_FALSE(fs::exists(b.installed.parent_path() / ".moravel.new"));
    EXPECT_FALSE(fs::exists(b.installed.parent_path() / ".moravel.old"));
  }
}

}  // namespace
}  // namespace mvtest::e2e
