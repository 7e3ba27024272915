// A client that starts while its service is down, across the lab's delayed link: it fails,
// says why on its status page, tries again by itself, and is connected within one of its
// waits once the service is back.
#include "lab_world.hpp"
#include "network_test.hpp"
#include "support/posix_regex.hpp"

#include <chrono>
#include <string>
#include <thread>

namespace mvtest::network {
namespace {

using namespace std::chrono_literals;

// The client's waits between its tries to connect: short, so that the test sees several.
constexpr auto kFirstWait = 500ms;
constexpr auto kLongestWait = 2s;

using ReconnectNetworkTest = NetworkTest;

// Polls `done` every 50 ms until it holds or `limit` passes.
template <class F>
bool WaitUntil(F done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST_F(ReconnectNetworkTest, AClientStartedWithoutItsServiceConnectsByItselfOnceTheServiceIsBack) {
  LabWorld w(*lab_);
  ASSERT_TRUE(w.ok()) << w.why();
  ASSERT_TRUE(w.StopService());
  ASSERT_TRUE(w.StartClient({{"MV_TEST_CONNECT_RETRY", std::to_string(kFirstWait.count()) + "," +
                                                            std::to_string(std::chrono::milliseconds(kLongestWait).count())}}))
      << w.why();

  // Failed, with the step and its error on the status page, and trying again: the waits
  // grow to the longest one.
  std::string status;
  ASSERT_TRUE(WaitUntil(
      [&] {
        status = w.StatusJson();
        return Count(w.ClientOutput(), "[backend] next try to connect in 2s") >= 1 &&
               status.find(R"("State":"CONNECT_FAILED")") != std::string::npos;
      },
      60s))
      << status << "\n"
      << w.ClientOutput();
  EXPECT_TRUE(mv::test::ReSearch(status, R"("Failure":\{"Step":"control","Error":"[^"]+")")) << status;
  EXPECT_TRUE(mv::test::ReSearch(status, R"("NextTry":[1-9][0-9]*)")) << status;
  EXPECT_TRUE(w.ActiveCarrier().empty());

  ASSERT_TRUE(w.StartServiceAgain()) << w.why();
  const auto back = std::chrono::steady_clock::now();
  const int waitsBefore = Count(w.ClientOutput(), "[backend] next try to connect in ");
  // One wait, then the try itself across the link (a few round trips to the front and to a
  // proxy, well under the slack on a busy machine).
  ASSERT_TRUE(w.WaitConnected(kLongestWait + 30s)) << w.why();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back);
  std::printf("connected %lld ms after the service came back\n", static_cast<long long>(took.count()));
  // Within one wait: only a try already under way when the service came back may have
  // failed and waited once more.
  EXPECT_LE(Count(w.ClientOutput(), "[backend] next try to connect in ") - waitsBefore, 1) << w.ClientOutput();
  EXPECT_TRUE(WaitUntil([&] { return w.StatusJson().find(R"("State":"CONNECTED")") != std::string::npos; }, 10s))
      << w.StatusJson();

  int curl = -1;
  const std::string body =
      w.Curl("--max-time 30 --socks5-hostname " + std::string(LabWorld::kSocksProxy) + " http://www.youtube.com/bytes/1000", &curl);
  EXPECT_EQ(curl, 0);
  EXPECT_EQ(body.size(), 1000u);
}

// With a wait far longer than the test, only the change of the network (an address added on
// the client host) can start the try that connects.
TEST_F(ReconnectNetworkTest, AChangeOfTheNetworkStartsTheNextTryAtOnce) {
  LabWorld w(*lab_);
  ASSERT_TRUE(w.ok()) << w.why();
  ASSERT_TRUE(w.StopService());
  ASSERT_TRUE(w.StartClient({{"MV_TEST_CONNECT_RETRY", "600000,600000"}})) << w.why();
  ASSERT_TRUE(WaitUntil([&] { return Count(w.ClientOutput(), "[backend] next try to connect in 10m0s") >= 1; }, 60s))
      << w.ClientOutput();
  ASSERT_TRUE(w.StartServiceAgain()) << w.why();

  int status = -1;
  lab_->Shell(NetLab::Host::client, "ip address add 198.18.0.9/32 dev eth0", &status);
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(w.WaitConnected(30s)) << w.why();
  EXPECT_EQ(Count(w.ClientOutput(), "[backend] the network changed: trying to connect now"), 1) << w.ClientOutput();
}

}  // namespace
}  // namespace mvtest::network
