// The programs the client starts get none of its descriptors. The browser it opens at a
// connect with little credit goes on after the client ends; a copy of the proxy listeners
// in it kept their ports bound, and the next run served no proxy.
#include "e2e_world.hpp"
#include "support/proc.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace mvtest::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A stand-in xdg-open first on the client's PATH: it writes down what it was started with
// to fds.PID and stays, as a browser would. Every one still running is ended with it.
struct StayingOpener {
  TempDir dir;

  StayingOpener() {
    fs::create_directories(dir.path / "bin");
    std::ofstream(dir.path / "bin" / "xdg-open")
        << "#!/bin/sh\nexec '" MV_FD_REPORT_BIN "' '" << (dir.path / "fds.").string() << "'$$ --stay\n";
    fs::permissions(dir.path / "bin" / "xdg-open", fs::perms::owner_all);
  }
  ~StayingOpener() {
    for (const auto& [pid, record] : Records()) ::kill(pid, SIGKILL);
  }

  std::string Path() const {
    const char* path = std::getenv("PATH");
    return (dir.path / "bin").string() + ":" + (path ? path : "/usr/bin:/bin");
  }

  // pid -> what that opener holds.
  std::map<int, std::string> Records() const {
    std::map<int, std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path)) {
      const std::string name = e.path().filename().string();
      if (!name.starts_with("fds.") || name.ends_with(".partial")) continue;
      std::ifstream in(e.path());
      out[std::stoi(name.substr(4))] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  }

  bool WaitForOpeners(std::size_t count) const {
    for (int i = 0; i < 3000 && Records().size() < count; ++i) std::this_thread::sleep_for(10ms);
    return Records().size() >= count;
  }
};

// Every socket, pipe and event descriptor of the client is closed at an exec. (Regular
// files are left out: OpenSSL reads its certificate files without the flag, for a moment.)
void ExpectAllCloseOnExec(int pid) {
  const std::string p = std::to_string(pid);
  for (const auto& [fd, target] : OpenFds(p)) {
    if (fd <= 2 || target.starts_with("/")) continue;
    const long flags = FdFlags(p, fd);
    if (flags >= 0) {
      EXPECT_NE(flags & O_CLOEXEC, 0) << fd << " " << target;
    }
  }
}

TEST(ChildrenE2E, TheOpenedBrowserHoldsNoSocketAndTheNextRunServesBothProxies) {
  StayingOpener opener;
  WorldOptions options;
  options.clientEnv = {{"PATH", opener.Path()}};
  World w(options);
  ASSERT_TRUE(w.ok()) << w.why();
  ASSERT_TRUE(w.WaitClientStarted()) << w.why();
  ASSERT_TRUE(w.WaitClientLog("tunnel established")) << w.client().output();
  // The service grants a day of credit: the connect opens the purchase page.
  ASSERT_TRUE(opener.WaitForOpeners(1)) << w.client().output();
  const auto [browser, held] = *opener.Records().begin();
  EXPECT_EQ(ParseFdRecord(held), (std::map<int, std::string>{{0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}}))
      << held;
  ExpectAllCloseOnExec(w.client().pid());

  w.client().Signal(SIGTERM);
  ASSERT_EQ(w.client().Wait(30s), 0) << w.client().output();
  ASSERT_FALSE(Ended(browser)) << "the browser goes on after the client";

  w.RestartClient();
  ASSERT_TRUE(w.WaitClientStarted()) << w.why();
  ASSERT_TRUE(w.WaitClientLog("tunnel established")) << w.client().output();
  const std::string url = "http://www.youtube.com/bytes/1000";
  for (const std::string& proxy : {"-x http://" + w.httpProxy(), "--socks5-hostname " + w.socksProxy()}) {
    int status = -1;
    const std::string body = w.Curl(proxy + " " + url, &status);
    EXPECT_EQ(status, 0) << proxy << "\n" << w.client().output();
    EXPECT_EQ(body.size(), 1000u) << proxy;
  }
}

}  // namespace
}  // namespace mvtest::e2e
