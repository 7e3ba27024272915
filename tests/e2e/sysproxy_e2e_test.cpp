// The system proxy setting of a real client against the reference service, on a GSettings
// keyfile of the world's own: set while connected, removed at an orderly exit, cleared at
// the next start after a kill, and never taken from another program.
#include "e2e_world.hpp"
#include "support/private_desktop.hpp"
#include "support/posix_regex.hpp"

#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace mvtest::e2e {
namespace {

using namespace std::chrono_literals;

// The PAC URL the client logged setting for the `nth` time (1-based), or empty.
std::string SetPacUrl(const std::string& log, int nth = 1) {
  const auto all = mv::test::ReSearchAll(log, "Serving PAC file at ([^[:space:]]+)");
  return nth >= 1 && static_cast<std::size_t>(nth) <= all.size() ? all[nth - 1][1] : "";
}

// Waits until the client has set the proxy and checked it: after the line that names the
// PAC URL, the helper's "on" and "show" have both been logged (or the setting failed).
bool WaitConnectedAndSet(World& w) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    const std::string log = w.client().output();
    const auto at = log.find("Serving PAC file at");
    if (at != std::string::npos) {
      const std::string after = log.substr(at);
      if (after.find("Unable to set system proxy") != std::string::npos) return true;
      const auto first = after.find("Command ");
      if (first != std::string::npos && after.find("Command ", first + 1) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(SysproxyE2E, ConnectedSetsThisRunsPacUrlAndTerminateRemovesIt) {
  World w;
  ASSERT_TRUE(w.ok()) << w.why();
  ASSERT_TRUE(w.WaitClientStarted()) << w.why();
  ASSERT_TRUE(WaitConnectedAndSet(w)) << w.client().output();
  const std::string log = w.client().output();
  const std::string url = SetPacUrl(log);
  // The web UI's own PAC address of this run.
  auto m = mv::test::ReSearch(log, "web UI at (http://127\\.0\\.0\\.1:[0-9]+/[a-z0-9]{32}/)");
  ASSERT_TRUE(m) << log;
  EXPECT_EQ(url, (*m)[1] + "mvx.pac");
  EXPECT_EQ(GSettingsGet(w.configHome(), "mode"), "'auto'");
  EXPECT_EQ(GSettingsGet(w.configHome(), "autoconfig-url"), "'" + url + "'");
  EXPECT_EQ(log.find("Unable to set system proxy"), std::string::npos) << log;
  // The service grants a day of credit: below three days, the connect opens the web UI
  // (the stand-in opener runs on its own, so its note is waited for).
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (w.OpenedUrls().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(w.OpenedUrls(), (*m)[1] + "payment/purchase\n") << w.client().output();

  w.client().Signal(SIGTERM);
  EXPECT_EQ(w.client().Wait(30s), 0);
  EXPECT_NE(w.client().output().find("Unset system proxy"), std::string::npos) << w.client().output();
  EXPECT_EQ(GSettingsGet(w.configHome(), "mode"), "'none'");
  EXPECT_EQ(GSettingsGet(w.configHome(), "autoconfig-url"), "''");
}

TEST(SysproxyE2E, AKilledClientsSettingIsClearedAtTheNextStart) {
  World w;
  ASSERT_TRUE(w.ok()) << w.why();
  ASSERT_TRUE(w.WaitClientStarted()) << w.why();
  ASSERT_TRUE(WaitConnectedAndSet(w)) << w.client().output();
  const std::string first = SetPacUrl(w.client().output());
  const auto helper = w.dir() / "home/.local/share/moravel/byteexec/pac-cmd";
  ASSERT_TRUE(std::filesystem::exists(helper));
  struct utimbuf past {1000000000, 1000000000};
  ::utime(helper.c_str(), &past);

  w.client().Signal(SIGKILL);
  w.client().Wait(30s);
  ASSERT_EQ(GSettingsGet(w.configHome(), "autoconfig-url"), "'" + first + "'");

  w.RestartClient();
  ASSERT_TRUE(w.WaitClientStarted()) << w.why();
  ASSERT_TRUE(WaitConnectedAndSet(w)) << w.client().output();
  const std::string log = w.client().output();
  EXPECT_NE(log.find("Removed the system proxy setting " + first + " left by an earlier run"), std::string::npos)
      << log;
  const std::string second = SetPacUrl(log);
  EXPECT_NE(second, first);
  EXPECT_EQ(GSettingsGet(w.configHome(), "autoconfig-url"), "'" + second + "'");
  // Installed again at the start and at the connect, but never rewritten.
  struct stat st {};
  ::stat(helper.c_str(), &st);
  EXPECT_EQ(st.st_mtime, 1000000000);
}

TEST(SysproxyE2E, AnotherProgramsPacUrlIsNeverRemoved) {
  World w;
  ASSERT_TRUE(w.ok()) << w.why();
  ASSERT_TRUE(w.WaitClientStarted()) << w.why();
  ASSERT_TRUE(WaitConnectedAndSet(w)) << w.client().output();
  // Another program points the desktop elsewhere while the client runs.
  const std::string other = "http://127.0.0.1:9/proxy.pac";
  GSettingsSet(w.configHome(), "autoconfig-url", other);

  w.client().Signal(SIGTERM);
  EXPECT_EQ(w.client().Wait(30s), 0);
  EXPECT_NE(w.client().output().find("Unable to unset system proxy: Unexpected output " + other), std::string::npos)
      << w.client().output();
  EXPECT_EQ(GSettingsGet(w.configHome(), "autoconfig-url"), "'" + other + "'");
  EXPECT_EQ(GSettingsGet(w.configHome(), "mode"), "'auto'");

  // Nor at the next start: it is not an address of this client's.
  w.RestartClient();
  ASSERT_TRUE(w.WaitClientStarted()) << w.why();
  EXPECT_EQ(w.client().output().find("Removed the system proxy setting"), std::string::npos) << w.client().output();
}

}  // namespace
}  // namespace mvtest::e2e
