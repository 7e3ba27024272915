// The client's web UI as a browser and the system meet it: reachable at the address the
// client logs, its PAC script naming the client's HTTP proxy, its language switch stored.
#include "e2e_world.hpp"
#include "support/posix_regex.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace mvtest::e2e {
namespace {

TEST(WebUIE2E, ServesAtTheLoggedAddressAndStoresTheLanguageSwitch) {
  World w;
  ASSERT_TRUE(w.ok()) << w.why();
  ASSERT_TRUE(w.WaitClientStarted()) << w.why();
  const std::string log = w.client().output();
  auto m = mv::test::ReSearch(log, "web UI at (http://127\\.0\\.0\\.1:[0-9]+/[a-z0-9]{32}/)payment/purchase");
  ASSERT_TRUE(m) << log;
  const std::string base = (*m)[1];
  auto get = [&](const std::string& args) {
    int status = -1;
    std::string out = w.Curl("--noproxy '*' " + args, &status);
    EXPECT_EQ(status, 0) << args;
    return out;
  };
  EXPECT_EQ(get("-o /dev/null -w '%{http_code}' " + base + "ping"), "200");
  const std::string pac = get(base + "mvx.pac");
  EXPECT_NE(pac.find("PROXY " + w.httpProxy() + "; DIRECT"), std::string::npos) << pac;
  EXPECT_EQ(get("-o /dev/null -w '%{http_code} %{content_type}' " + base + "data/domains.txt"),
            "200 text/plain; charset=utf-8");
  EXPECT_EQ(get("-o /dev/null -w '%{http_code}' --path-as-is " + base + "static/../../config.json"), "400");

  EXPECT_EQ(get("-o /dev/null -w '%{http_code}' -H 'Content-Type: application/json; charset=utf-8' "
                "-d '{\"locale\":\"zh-CN\"}' " + base + "setlang"),
            "200");
  ASSERT_TRUE(w.WaitClientLog("Setting locale zh-CN")) << w.client().output();
  // On disk before the answer, while the client still runs.
  EXPECT_NE(w.AppData().find("zh_CN"), std::string::npos) << w.AppData();
  w.client().Signal(SIGTERM);
  EXPECT_EQ(w.client().Wait(std::chrono::seconds(30)), 0);
  EXPECT_NE(w.AppData().find("zh_CN"), std::string::npos) << w.AppData();
}

}  // namespace
}  // namespace mvtest::e2e
