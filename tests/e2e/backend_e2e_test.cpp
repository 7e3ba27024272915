// The local proxies as users meet them: curl through the client's HTTP and SOCKS5 ports,
// the client and the reference service running as processes.
#include "e2e_world.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>

namespace mvtest::e2e {
namespace {

using namespace std::chrono_literals;

// What the origin's /bytes/N serves: byte i is i mod 251.
bool IsOriginPattern(const std::string& body, std::size_t n) {
  if (body.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (static_cast<std::uint8_t>(body[i]) != i % 251) return false;
  }
  return true;
}

int OpenDescriptors(int pid) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// A world whose client has its first tunnel.
void Connected(World& w) {
  ASSERT_TRUE(w.ok()) << w.why();
  ASSERT_TRUE(w.WaitClientStarted()) << w.why();
  ASSERT_TRUE(w.WaitClientLog("tunnel established")) << w.client().output();
}

TEST(BackendE2E, ListedNamesGoThroughTheTunnelOthersDirectOverBothProxies) {
  World w;
  Connected(w);
  const std::string listed = "http://www.youtube.com/bytes/300000";
  const std::string direct = "http://" + w.originAddr() + "/bytes/300000";
  struct Case {
    std::string how;    // curl's proxy options
    std::string url;
    std::string target;  // what the service's stream log names, when tunnelled
    bool tunnelled;
  };
  const Case cases[] = {
      {"-x http://" + w.httpProxy(), listed, "www.youtube.com:80", true},
      // CONNECT through the HTTP proxy, then HTTP inside it.
      {"-p -x http://" + w.httpProxy(), listed, "www.youtube.com:80", true},
      {"--socks5-hostname " + w.socksProxy(), listed, "www.youtube.com:80", true},
      {"-x http://" + w.httpProxy(), direct, w.originAddr(), false},
      {"-p -x http://" + w.httpProxy(), direct, w.originAddr(), false},
      {"--socks5-hostname " + w.socksProxy(), direct, w.originAddr(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how + " " + c.url);
    const int before = w.StreamsTo(c.target);
    int status = -1;
    const std::string body = w.Curl(c.how + " " + c.url, &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(IsOriginPattern(body, 300000)) << body.size() << " bytes";
    const int after = w.StreamsTo(c.target);
    EXPECT_EQ(after - before, c.tunnelled ? 1 : 0);
  }
  EXPECT_NE(w.client().output().find("direct connect: " + w.originAddr()), std::string::npos);
}

// HTTPS, what users mostly open: the origin answers a listed name's port 443 with TLS under
// the origin CA, which curl trusts (its later --cacert replaces the front CA); port 80 stays
// plain HTTP.
TEST(BackendE2E, ListedHttpsSitesAnswerUnderTheOriginCaOverBothProxiesAndPort80StaysPlain) {
  World w;
  Connected(w);
  const std::string http = "-x http://" + w.httpProxy();
  const std::string socks = "--socks5-hostname " + w.socksProxy();
  const std::string trust = OriginCaOption();
  struct Case {
    std::string args;
    std::string target;  // the service's stream log
    int status;          // curl's exit status
  };
  const Case cases[] = {
      {http + " " + trust + " https://www.youtube.com/bytes/300000", "www.youtube.com:443", 0},
      {socks + " " + trust + " https://www.youtube.com/bytes/300000", "www.youtube.com:443", 0},
      {socks + " http://www.youtube.com:80/bytes/300000", "www.youtube.com:80", 0},
      // TLS to port 80 meets plain HTTP: curl's "SSL connect error".
      {socks + " " + trust + " https://www.youtube.com:80/bytes/300000", "www.youtube.com:80", 35},
      // Without the origin CA the certificate is not trusted.
      {http + " https://www.youtube.com/bytes/300000", "www.youtube.com:443", 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const int before = w.StreamsTo(c.target);
    int status = -1;
    const std::string body = w.Curl(c.args, &status);
    EXPECT_EQ(status, c.status);
    if (c.status == 0) {
      EXPECT_TRUE(IsOriginPattern(body, 300000)) << body.size() << " bytes";
    }
    EXPECT_EQ(w.StreamsTo(c.target), before + 1);
  }
}

// An IP literal carries no SNI: the certificate names the address the client asked for.
TEST(BackendE2E, AnHttpsAddressWithoutSniGetsACertificateForTheAddress) {
  World w(WorldOptions{{}, R"({"proxyAll":"1"})"});
  Connected(w);
  int status = -1;
  const std::string body = w.Curl("-x http://" + w.httpProxy() + " " + OriginCaOption() +
                                      " https://203.0.113.7/bytes/1000",
                                  &status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(IsOriginPattern(body, 1000));
  EXPECT_EQ(w.StreamsTo("203.0.113.7:443"), 1);
}

TEST(BackendE2E, StoredProxyAllSendsEveryDestinationThroughTheTunnel) {
  World w(WorldOptions{{}, R"({"proxyAll":"1"})"});
  Connected(w);
  const int before = w.StreamsTo(w.originAddr());
  int status = -1;
  const std::string body =
      w.Curl("--socks5-hostname " + w.socksProxy() + " http://" + w.originAddr() + "/bytes/1000", &status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(IsOriginPattern(body, 1000));
  EXPECT_EQ(w.StreamsTo(w.originAddr()), before + 1);
}

TEST(BackendE2E, AFirstFrontAnswering503StillGivesATunnelThroughTheSecond) {
  World w(WorldOptions{{"--front-fail", "0=503"}, ""});
  Connected(w);
  int status = -1;
  const std::string body =
      w.Curl("-x http://" + w.httpProxy() + " http://www.youtube.com/bytes/1000", &status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(IsOriginPattern(body, 1000));
}

TEST(BackendE2E, AStoredDeviceTheServiceDoesNotKnowIsErasedAndRegisteredAgain) {
  const std::string stale =
      R"({"DeviceId":"D-stale","RegTime":1,"CtrlCookie":{"Type":"device_c","Value":"bm90LWtub3du"},)"
      R"("ProxyCookie":{"Type":"device_p","Value":"bm90LWtub3du"}})";
  std::string escaped;
  for (char c : stale) escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
  World w(WorldOptions{{}, "{\"device\":\"" + escaped + "\"}\n"});
  Connected(w);
  const std::string log = w.client().output();
  EXPECT_NE(log.find("Backend::Start fail to get data tunnel"), std::string::npos) << log;
  // The file is written behind the changes; an orderly exit saves what is still pending.
  w.client().Signal(SIGTERM);
  EXPECT_EQ(w.client().Wait(30s), 0) << w.client().output();
  const std::string stored = w.AppData();
  EXPECT_NE(stored.find("device"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("D-stale"), std::string::npos) << stored;
}

TEST(BackendE2E, KillingTheProxyMidDownloadEndsTheTransferAndTheNextRequestGetsANewTunnel) {
  World w;
  Connected(w);
  // A download far longer than the test; the proxies under it go away mid-transfer.
  auto download = std::async(std::launch::async, [&w] {
    int status = -1;
    const std::string body = w.Curl("--socks5-hostname " + w.socksProxy() +
                                        " --limit-rate 20M http://www.youtube.com/bytes/1000000000",
                                    &status);
    return std::make_pair(status, body.size());
  });
  ASSERT_TRUE(w.WaitClientLog("dataTunnel(active: true) has 1 connections")) << w.client().output();
  std::this_thread::sleep_for(300ms);
  w.ProxyAdmin("stop=0");
  w.ProxyAdmin("stop=1");
  // Ended by the loss of the tunnel, well before curl's own 20 s limit.
  ASSERT_EQ(download.wait_for(10s), std::future_status::ready);
  const auto [status, got] = download.get();
  EXPECT_NE(status, 0);
  EXPECT_NE(status, 28);
  EXPECT_GT(got, 0u);
  EXPECT_LT(got, 1000000000u);

  w.ProxyAdmin("start=0");
  w.ProxyAdmin("start=1");
  int again = -1;
  const std::string body =
      w.Curl("--socks5-hostname " + w.socksProxy() + " http://www.youtube.com/bytes/5000", &again);
  EXPECT_EQ(again, 0);
  EXPECT_TRUE(IsOriginPattern(body, 5000));
  EXPECT_TRUE(w.WaitClientLog("mux Client established.")) << w.client().output();
}

// A counter of one transport in the service's admin view ("Meek", "Streams").
long AdminCount(const std::string& json, const std::string& transport, const std::string& counter) {
  const auto at = json.find("\"" + transport + "\":{");
  if (at == std::string::npos) return -1;
  const auto c = json.find("\"" + counter + "\":", at);
  if (c == std::string::npos) return -1;
  return std::stol(json.substr(c + counter.size() + 3));
}

// The service restarts its Shadowsocks listeners on new ports: the client's stale list leads
// it to meek, from which it comes back to Shadowsocks on its own, while a download that
// started on meek completes there.
TEST(BackendE2E, AfterTheProxiesMoveTheClientLeavesMeekAndADownloadOnMeekCompletes) {
  WorldOptions opt;
  opt.clientEnv["MV_TEST_MEEK_RETRY"] = "300,1000";
  World w(opt);
  Connected(w);
  const std::string socks = "--socks5-hostname " + w.socksProxy() + " ";
  w.ProxyAdmin("stop=0");
  w.ProxyAdmin("stop=1");
  // The request that finds the tunnel gone gets a new one from the list, where only meek
  // answers now (a request that met the dying tunnel first is tried again).
  int status = -1;
  for (int i = 0; i < 3 && status != 0; ++i) w.Curl(socks + "http://www.youtube.com/bytes/5000", &status);
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(w.WaitClientLog("[meek.moravel.test] tunnel established")) << w.client().output();

  const long meekStreams = AdminCount(w.ProxyAdmin(), "Meek", "Streams");
  // About 24 s at this rate: the way back from meek must come while it runs, and on a busy
  // machine that took longer than the 6 s a faster download lasted.
  auto download = std::async(std::launch::async, [&w, socks] {
    int status = -1;
    std::string body = w.Curl(socks + "--max-time 120 --limit-rate 500K http://www.youtube.com/bytes/12000000",
                              &status);
    return std::make_pair(status, std::move(body));
  });
  // Its stream is open on meek before any faster proxy can answer.
  for (int i = 0; i < 1000 && AdminCount(w.ProxyAdmin(), "Meek", "Streams") <= meekStreams; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_GT(AdminCount(w.ProxyAdmin(), "Meek", "Streams"), meekStreams);

  w.ProxyAdmin("start=0&port=new");
  w.ProxyAdmin("start=1&port=new");
  ASSERT_TRUE(w.WaitClientLog("[backend] back from meek to")) << w.client().output();
  ASSERT_EQ(download.wait_for(0s), std::future_status::timeout)
      << "the download on meek ended before the client left meek";
  const long ssStreams = AdminCount(w.ProxyAdmin(), "Shadowsocks", "Streams");
  int again = -1;
  const std::string body = w.Curl(socks + "http://www.youtube.com/bytes/100000", &again);
  EXPECT_EQ(again, 0);
  EXPECT_TRUE(IsOriginPattern(body, 100000));
  EXPECT_GT(AdminCount(w.ProxyAdmin(), "Shadowsocks", "Streams"), ssStreams);

  const auto [meekStatus, meekBody] = download.get();
  EXPECT_EQ(meekStatus, 0);
  EXPECT_TRUE(IsOriginPattern(meekBody, 12000000));
  // The retired meek tunnel closed once its download was done, not before.
  EXPECT_TRUE(w.WaitClientLog("dataTunnel(active: false) has 0 connections")) << w.client().output();
}

TEST(BackendE2E, TwoHundredConcurrentDownloadsAreByteExactAndLeaveNothingOpen) {
  World w;
  Connected(w);
  // One request first, so that the idle level includes what the first use sets up.
  int status = -1;
  w.Curl("--socks5-hostname " + w.socksProxy() + " http://www.youtube.com/bytes/10", &status);
  ASSERT_EQ(status, 0);
  // Whatever the tunnel's flag: the search for a better tunnel may have replaced it meanwhile.
  ASSERT_TRUE(w.WaitClientLog("has 0 connections")) << w.client().output();
  const int idle = OpenDescriptors(w.client().pid());

  constexpr int kDownloads = 200;
  constexpr std::size_t kSize = 200000;
  const auto dir = w.dir() / "downloads";
  std::filesystem::create_directories(dir);
  std::string args = "--no-progress-meter --parallel --parallel-max 200 --socks5-hostname " + w.socksProxy();
  for (int i = 0; i < kDownloads; ++i) {
    args += " -o " + (dir / std::to_string(i)).string() + " http://www.youtube.com/bytes/" +
            std::to_string(kSize);
  }
  w.Curl("--max-time 120 " + args, &status);
  EXPECT_EQ(status, 0);
  int exact = 0;
  for (int i = 0; i < kDownloads; ++i) {
    std::ifstream in(dir / std::to_string(i), std::ios::binary);
    const std::string body((std::istreambuf_iterator<char>(in)), {});
    exact += IsOriginPattern(body, kSize);
  }
  EXPECT_EQ(exact, kDownloads);

  // Every relay ends and gives its descriptor back.
  EXPECT_TRUE(w.WaitClientLog("has 0 connections", 2)) << w.client().output();
  int open = 0;
  for (int i = 0; i < 100; ++i) {
    open = OpenDescriptors(w.client().pid());
    if (open <= idle) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(open, idle);
}

}  // namespace
}  // namespace mvtest::e2e
