// The reference service and the client, started as a user starts them.
#include "e2e_world.hpp"

#include <gtest/gtest.h>

namespace mvtest::e2e {
namespace {

TEST(E2E, ServiceAndClientStart) {
  World w;
  ASSERT_TRUE(w.ok()) << w.why();
  ASSERT_TRUE(w.WaitClientStarted()) << w.why();
  // The control API answers through a front, as the client reaches it: a request without
  // a credential is refused by the API itself, not left unrouted.
  int status = -1;
  const std::string code = w.Curl(
      "-o /dev/null -w '%{http_code}' -X POST -d '{}' -H 'Host: api.moravel.test' https://" +
          w.frontAddr() + "/proxy/list",
      &status);
  EXPECT_EQ(status, 0) << code;
  EXPECT_NE(code, "000");
  EXPECT_NE(code, "404");
  // The proxies the list hands out are listening.
  const std::string proxies = w.ProxyAdmin();
  EXPECT_NE(proxies.find("\"Running\":true"), std::string::npos) << proxies;
}

}  // namespace
}  // namespace mvtest::e2e
