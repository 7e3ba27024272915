// Start-up with control configurations that cannot reach the control server.
#include "support/child.hpp"
#include "support/temp_dir.hpp"
#include "support/ustar.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include "test_paths.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using mvtest::TempDir;

// A resource archive (ustar, by the system's tar) holding `config` and what the start-up
// steps before the control arguments need.
std::string DeploymentFile(const char* name) {
  std::ifstream in(std::filesystem::path(MV_TEST_DEPLOYMENT_DIR) / name);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string ProxyRoots() { return DeploymentFile("proxy-ca.crt"); }

// `updateKey`: the update service's public key ("certs/public.pem"); none when nullopt.
fs::path ArchiveWithConfig(const TempDir& dir, const std::string& config, bool withRoots = true,
                           std::optional<std::string> updateKey = DeploymentFile("update.pub")) {
  std::map<std::string, std::string> files = {
      {"config.json", config},
      {"data/domains.txt", "example.com\n"},
      {"locale/en_US.json", R"({"I_APP_NAME":"Moravel"})"},
      {"locale/zh_CN.json", R"({"I_APP_NAME":"Moravel"})"},
      // Written out at every start, before the steps these tests look at.
      {"systray/libmoravel-tray.so", "stand-in"},
  };
  if (withRoots) files["certs/root.crt"] = ProxyRoots();
  if (updateKey) files["certs/public.pem"] = *updateKey;
  return mvtest::MakeArchive(dir, files);
}

std::string Config(const std::string& accountUrl, const std::string& account,
                   const std::string& proxy, const std::string& update) {
  return R"({"httpAddr":"127.0.0.1:0","socksAddr":"127.0.0.1:0",)"
         R"("accountCtrlUrl":")" + accountUrl + R"(","accountCtrlMeek":)" + account +
         R"(,"proxyCtrlUrl":"https://api.moravel.test","proxyCtrlMeek":)" + proxy +
         R"(,"updateCtrlUrl":"https://api.moravel.test","updateCtrlMeek":)" + update +
         R"(,"trackingID":"UA-0"})";
}

// A usable front at port 0, which refuses every connection: a client that starts never
// reaches a running demo's service.
const std::string kGood = R"(["https://127.0.0.1:0,api.moravel.test"])";

TEST(CtrlConfigProcess, UnusableControlConfigurationsEndTheStartUp) {
  struct Case {
    std::string config;
    const char* says;
  };
  const Case cases[] = {
      {Config("https://api.moravel.test",
              R"(["https://127.0.0.1:0", "https://a,b,c", "no comma at all"])", kGood, kGood),
       "client init error: no valid meek configuration for account ctrl"},
      {Config("https://api.moravel.test", kGood, "[]", kGood),
       "client init error: no valid meek configuration for proxy ctrl"},
      {Config("https://api.moravel.test", kGood, R"(["%zz,host"])", "[]"),
       "client init error: no valid meek configuration for proxy ctrl"},
      {Config("::not a url", kGood, kGood, kGood), "client init error: parse \"::not a url\""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto archive = ArchiveWithConfig(dir, c.config);
    mvtest::Child child({MV_CLIENT_WITH_ARCHIVE_BIN, archive.string(), "-cmd"},
                        {{"HOME", dir.path.string()}, {"LANG", "en_US.UTF-8"}});
    EXPECT_EQ(child.Wait(10s), 1) << child.output();
    EXPECT_NE(child.output().find(c.says), std::string::npos) << child.output();
  }
}

TEST(CtrlConfigProcess, AMissingProxyRootCertificateEndsTheStartUp) {
  TempDir dir;
  auto archive = ArchiveWithConfig(dir, Config("https://api.moravel.test", kGood, kGood, "[]"),
                                   /*withRoots=*/false);
  mvtest::Child child({MV_CLIENT_WITH_ARCHIVE_BIN, archive.string(), "-cmd"},
                      {{"HOME", dir.path.string()}, {"LANG", "en_US.UTF-8"}});
  EXPECT_EQ(child.Wait(10s), 1) << child.output();
  EXPECT_NE(child.output().find("client init error: file does not exist"), std::string::npos)
      << child.output();
}

TEST(CtrlConfigProcess, AnEmptyUpdateListStartsNormally) {
  TempDir dir;
  auto archive = ArchiveWithConfig(
      dir, Config("https://api.moravel.test", kGood, kGood, "[]"));
  mvtest::Child child({MV_CLIENT_WITH_ARCHIVE_BIN, archive.string(), "-cmd"},
                      {{"HOME", dir.path.string()}, {"LANG", "en_US.UTF-8"}});
  ASSERT_TRUE(child.WaitForSignalHandler(SIGTERM, 10s)) << child.output();
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(10s), 0) << child.output();
  EXPECT_EQ(child.output().find("client init error"), std::string::npos) << child.output();
}

// Without the update service's key no update could be trusted: the client does not start.
TEST(CtrlConfigProcess, AMissingOrBadUpdateKeyEndsTheStartUp) {
  struct Case {
    const char* what;
    std::optional<std::string> key;
    const char* says;
  };
  const Case cases[] = {
      {"missing", std::nullopt, "client init error: file does not exist"},
      {"not a key", "-----BEGIN PUBLIC KEY-----\nbm90IGEga2V5\n-----END PUBLIC KEY-----\n",
       "client init error: fail to parse public key from PEM data"},
      {"a certificate is no key", ProxyRoots(), "client init error: fail to parse public key from PEM data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto archive = ArchiveWithConfig(dir, Config("https://api.moravel.test", kGood, kGood, kGood), true, c.key);
    mvtest::Child child({MV_CLIENT_WITH_ARCHIVE_BIN, archive.string(), "-cmd"},
                        {{"HOME", dir.path.string()}, {"LANG", "en_US.UTF-8"}});
    EXPECT_EQ(child.Wait(10s), 1) << child.output();
    EXPECT_NE(child.output().find(c.says), std::string::npos) << child.output();
  }
}

}  // namespace
