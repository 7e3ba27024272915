// A request head past what the HTTP parser's field containers hold, sent to the running
// processes: each refuses it with 431 and goes on serving.
#include "e2e_world.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mvtest::e2e {
namespace {

// One field of 65,534 bytes: the first length Beast's fields cannot hold.
TEST(HostileHeadsE2E, AnOversizeFieldGets431FromOriginFrontAndHttpProxyAndEachGoesOn) {
  World w;
  ASSERT_TRUE(w.ok()) << w.why();
  ASSERT_TRUE(w.WaitClientStarted()) << w.why();
  ASSERT_TRUE(w.WaitClientLog("tunnel established")) << w.client().output();
  const std::string big = "-H 'X-Big: " + std::string(65534, 'v') + "' ";
  const std::string direct = "http://" + w.originAddr() + "/bytes/10";
  struct Case {
    std::string what;
    std::string how;  // curl's options
    std::string url;
  };
  const Case cases[] = {
      {"the service's origin", "", direct},
      {"the service's front", "-X POST -H 'Host: api.moravel.test'", "https://" + w.frontAddr() + "/payment/plan"},
      {"the client's HTTP proxy", "-x http://" + w.httpProxy(), direct},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string statusOnly = "-o /dev/null -w '%{http_code}' " + c.how + " ";
    EXPECT_EQ(w.Curl(statusOnly + big + c.url), "431");
    EXPECT_EQ(w.Curl(statusOnly + c.url), "200");
  }
  EXPECT_EQ(w.client().output().find("fatal:"), std::string::npos) << w.client().output();
  EXPECT_EQ(w.service().output().find("fatal:"), std::string::npos) << w.service().output();
}

}  // namespace
}  // namespace mvtest::e2e
