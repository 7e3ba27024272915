// Fronts that a censor blackholes or that answer too slowly, across the lab's link: the
// client's pages and control requests go on without them.
#include "lab_world.hpp"
#include "network_test.hpp"

#include <chrono>
#include <cstdio>
#include <string>

namespace mvtest::network {
namespace {

using namespace std::chrono_literals;

int PortOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

// The credit banner of a page, or empty when it shows none.
std::string Banner(const std::string& page) {
  for (const char* cls : {"<span class=\"text-warning\">", "<span class=\"text-danger\">"}) {
    if (auto at = page.find(cls); at != std::string::npos) return page.substr(at, page.find("</span>", at) - at);
  }
  return {};
}

using FrontsNetworkTest = NetworkTest;

// The page waits for the credit query only briefly, then shows the credit it learned last;
// without that it waits for the query's connect limit at every front in turn.
TEST_F(FrontsNetworkTest, WithEveryFrontBlackholedAPageRendersWithinThreeSeconds) {
  LabWorld w(*lab_);
  ASSERT_TRUE(w.StartClient()) << w.why();
  ASSERT_TRUE(w.WaitConnected()) << w.why();
  const std::string base = w.WebUiBase();
  ASSERT_FALSE(base.empty());
  const std::string page = base + "account/entry";
  int status = -1;
  const std::string before = w.Curl("--max-time 30 " + page, &status);
  ASSERT_EQ(status, 0) << before;
  ASSERT_NE(before.find("</html>"), std::string::npos) << before;

  for (const auto& f : w.fronts()) ASSERT_TRUE(lab_->Blackhole(NetLab::kServerAddr, PortOf(f)));
  const auto start = std::chrono::steady_clock::now();
  const std::string during = w.Curl("--max-time 20 " + page, &status);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("page with every front blackholed in %lld ms\n", static_cast<long long>(ms.count()));
  ASSERT_EQ(status, 0) << during;
  EXPECT_LT(ms, 3s);
  EXPECT_NE(during.find("</html>"), std::string::npos) << during;
  EXPECT_EQ(Banner(during), Banner(before));
}

}  // namespace
}  // namespace mvtest::network
