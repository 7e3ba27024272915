// The program: its ready line, its exit on a signal, and its refusal of a bad command line.
#include "support/child.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include "test_paths.hpp"
#include "support/posix_regex.hpp"

namespace mvtest {
namespace {

using namespace std::chrono_literals;

// Each test gets a directory of its own for --state, so no run of the program sees state left by
// another.
class RefServiceProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "refsvc-proc-XXXXXX").string();
    // mkdtemp replaces the X's inside tmpl itself, so tmpl names the real directory only after
    // this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
};

TEST_F(RefServiceProcessTest, ReadyLineListsTheBoundPortsAndSigtermEndsIt) {
  // Gives one front as two arguments and the other in the "--front=value" form, so both spellings
  // are parsed. Port 0 leaves the choice of port to the system.
  Child c({MV_REFSERVICE_BIN, "--deployment", MV_TEST_DEPLOYMENT_DIR, "--state", dir_.string(),
           "--front", "127.0.0.1:0", "--front=127.0.0.1:0", "--origin-listen", "127.0.0.1:0",
           "--origin", "*=origin"});
  ASSERT_TRUE(c.WaitForOutput("origin=", 60s)) << c.output();
  const std::string out = c.output();
  auto m = mv::test::ReSearch(
      out, R"(ready: front=127\.0\.0\.1:([0-9]+) front=127\.0\.0\.1:([0-9]+) origin=127\.0\.0\.1:([0-9]+))");
  ASSERT_TRUE(m) << out;
  // A printed 0 would be the port asked for, not the one bound.
  for (int i = 1; i <= 3; ++i) EXPECT_NE((*m)[i], "0");
  // Both fronts asked for the same address, so differing ports show two separate listeners.
  EXPECT_NE((*m)[1], (*m)[2]);
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(10s), 0) << c.output();
}

TEST_F(RefServiceProcessTest, ProxyListenersBindTheProxyListenAddress) {
  Child c({MV_REFSERVICE_BIN, "--deployment", MV_TEST_DEPLOYMENT_DIR, "--state", dir_.string(),
           "--front", "127.0.0.1:0", "--origin-listen", "127.0.0.1:0", "--proxy-listen", "127.0.0.2"});
  ASSERT_TRUE(c.WaitForOutput("ready:", 60s)) << c.output();
  const auto proxies = mv::test::ReSearchAll(c.output(), R"(proxy=([0-9.]+):[0-9]+)");
  ASSERT_EQ(proxies.size(), 2u) << c.output();
  for (const auto& p : proxies) EXPECT_EQ(p[1], "127.0.0.2");
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(10s), 0) << c.output();
}

TEST_F(RefServiceProcessTest, BadCommandLinesExitWithStatus2) {
  const std::vector<std::vector<std::string>> cases = {
      {"--state", dir_.string()},
      {"--deployment", MV_TEST_DEPLOYMENT_DIR, "--state", dir_.string(), "--front-fail", "x=503"},
      {"--deployment", MV_TEST_DEPLOYMENT_DIR, "--state", dir_.string(), "--bogus", "1"},
      {"--deployment", MV_TEST_DEPLOYMENT_DIR, "--state", dir_.string(), "--origin", "nohostport"},
      {"--deployment", MV_TEST_DEPLOYMENT_DIR, "--state", dir_.string(), "--proxy-listen", "proxy.example"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv{MV_REFSERVICE_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    Child c(argv);
    EXPECT_EQ(c.Wait(10s), 2) << args.back() << ": " << c.output();
  }
}

TEST_F(RefServiceProcessTest, AFrontThatCannotListenEndsStartUpWithStatus1) {
  // 256 is out of range for an IPv4 octet. The first front can be bound, so one good front does
  // not save the start.
  Child c({MV_REFSERVICE_BIN, "--deployment", MV_TEST_DEPLOYMENT_DIR, "--state", dir_.string(),
           "--front", "127.0.0.1:0", "--front", "256.0.0.1:1", "--origin-listen", "127.0.0.1:0"});
  EXPECT_EQ(c.Wait(10s), 1) << c.output();
}

}  // namespace
}  // namespace mvtest
