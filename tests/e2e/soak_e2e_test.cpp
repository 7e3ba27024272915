// The client under load for a bounded time: 2,000 concurrent downloads through its SOCKS
// proxy, half tunnelled and half direct, half of them abandoned part way, beside 1,000 idle
// SOCKS and HTTP connections. Every finished download is byte-exact, and once everything is
// closed the client holds no more descriptors than when it was idle and counts no open
// connection.
#include "e2e_world.hpp"

#include "base/json_record.hpp"
#include "base/task_group.hpp"
#include "net/tcp.hpp"
#include "proto/socks5_codec.hpp"
#include "proto/socks5_dialer.hpp"
#include "support/posix_regex.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <thread>

namespace mvtest::e2e {
namespace {

using namespace std::chrono_literals;
using mv::awaitable;

constexpr int kDownloads = 2000;
constexpr int kIdle = 1000;
constexpr std::size_t kBodySize = 48 * 1024;

int OpenDescriptors(int pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

struct Tally {
  int complete = 0, abandoned = 0, failed = 0, wrongBytes = 0;
  std::string firstFailure;
  void fail(std::string why) {
    ++failed;
    if (firstFailure.empty()) firstFailure = std::move(why);
  }
};

// One download of the origin's byte pattern through the SOCKS proxy at `socks`, to `host`
// (a listed name goes through the tunnel, the origin's address directly); read whole, or
// left after `abandonAt` body bytes when that is set.
awaitable<void> Download(std::string socks, mv::SocksRequest target, std::optional<std::size_t> abandonAt,
                         Tally& tally) {
  const mv::SocksDialer dialer{120s};
  auto conn = co_await dialer.Dial(socks);
  if (!conn) {
    tally.fail("dial: " + conn.error().message);
    co_return;
  }
  auto c = *conn;
  c->SetDeadline(mv::DeadlineIn(120s));
  if (!co_await mv::WriteSocksRequest(*c, target)) {
    tally.fail("request not written");
    co_return;
  }
  auto rep = co_await mv::ReadSocksReply(*c);
  if (!rep || rep->Rep != 0) {
    tally.fail("SOCKS reply " + (rep ? std::to_string(rep->Rep) : rep.error().message));
    co_return;
  }
  const std::string get = "GET /bytes/" + std::to_string(kBodySize) + " HTTP/1.1\r\nHost: " + target.DstHost +
                          "\r\nConnection: close\r\n\r\n";
  if (!co_await c->Write(mv::asio::buffer(get))) {
    tally.fail("GET not written");
    co_return;
  }
  std::string got;
  char buf[16384];
  for (;;) {
    auto n = co_await c->Read(mv::asio::buffer(buf));
    if (!n) break;
    got.append(buf, *n);
    const auto head = got.find("\r\n\r\n");
    if (abandonAt && head != std::string::npos && got.size() - head - 4 >= *abandonAt) {
      c->Close();
      ++tally.abandoned;
      co_return;
    }
  }
  c->Close();
  const auto head = got.find("\r\n\r\n");
  if (head == std::string::npos || !got.starts_with("HTTP/1.1 200")) {
    tally.fail("answer: " + got.substr(0, 80));
    co_return;
  }
  const std::string_view body = std::string_view(got).substr(head + 4);
  bool exact = body.size() == kBodySize;
  for (std::size_t i = 0; exact && i < body.size(); ++i) exact = static_cast<unsigned char>(body[i]) == i % 251;
  if (!exact) ++tally.wrongBytes;
  ++tally.complete;
}

// A connection that says little or nothing and stays open until the test closes it.
awaitable<std::shared_ptr<mv::TcpConn>> Idle(std::string addr, std::string says) {
  auto c = co_await mv::DialTcp(addr, 30s);
  if (!c) co_return nullptr;
  if (!says.empty()) co_await (*c)->Write(mv::asio::buffer(says));
  co_return *c;
}

TEST(SoakE2E, ThousandsOfDownloadsAndIdleConnectionsLeaveNothingBehind) {
  // The descriptors of this process and of the client it starts (which inherits the limit).
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  ASSERT_GE(lim.rlim_cur, static_cast<rlim_t>(2 * (kDownloads + kIdle) + 100)) << "descriptor limit too low";

  World w;
  ASSERT_TRUE(w.ok()) << w.why();
  ASSERT_TRUE(w.WaitClientStarted()) << w.why();
  ASSERT_TRUE(w.WaitClientLog("tunnel established")) << w.client().output();
  auto webUI = mv::test::ReSearch(w.client().output(), "web UI at (http://[0-9.:]+/[a-z0-9]+/)");
  ASSERT_TRUE(webUI) << w.client().output();
  const std::string statusUrl = (*webUI)[1] + "status/json";
  const int idleDescriptors = OpenDescriptors(w.client().pid());

  const std::string origin = w.originAddr();
  const std::string originHost = origin.substr(0, origin.rfind(':'));
  const auto originPort = static_cast<std::uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
  Tally tally;
  int idleOpen = 0;
  mvtest::Run([&](mv::Executor ex) -> awaitable<void> {
    // The client logs every connection: its output is read meanwhile, or the pipe fills and
    // the client stops at its next log line.
    bool done = false;
    mv::TaskGroup drain(ex);
    drain.Spawn([&]() -> awaitable<void> {
      while (!done) {
        (void)w.client().output();
        (void)w.service().output();
        co_await mv::Sleep(20ms);
      }
    });
    std::vector<std::shared_ptr<mv::TcpConn>> idle;
    for (int i = 0; i < kIdle; ++i) {
      const bool socks = i % 2 == 0;
      // Half of each kind silent, half part way into their first message.
      std::string says = i % 4 < 2 ? "" : socks ? std::string("\x05\x01\x00", 3) : "GET http://example.com/ HTTP/1.1\r\n";
      auto c = co_await Idle(socks ? w.socksProxy() : w.httpProxy(), says);
      if (c) idle.push_back(c);
    }
    idleOpen = static_cast<int>(idle.size());

    mv::TaskGroup downloads(ex);
    for (int i = 0; i < kDownloads; ++i) {
      mv::SocksRequest target{mv::kSocksCmdConnect, mv::kSocksAtypIPv4, originHost, originPort};
      if (i % 2 == 0) target = {mv::kSocksCmdConnect, mv::kSocksAtypDomain, "www.youtube.com", 80};
      std::optional<std::size_t> abandonAt;
      if (i % 4 >= 2) abandonAt = (static_cast<std::size_t>(i) * 7919) % kBodySize;
      downloads.Spawn([&, target, abandonAt] { return Download(w.socksProxy(), target, abandonAt, tally); });
    }
    co_await downloads.Wait();
    for (auto& c : idle) c->Close();
    done = true;
    co_await drain.Wait();
  });

  EXPECT_EQ(idleOpen, kIdle);
  EXPECT_EQ(tally.failed, 0) << tally.firstFailure;
  EXPECT_EQ(tally.wrongBytes, 0);
  EXPECT_EQ(tally.complete + tally.abandoned + tally.failed, kDownloads);
  EXPECT_EQ(tally.abandoned, kDownloads / 2);

  // Everything the client held for those connections goes back.
  int descriptors = 0;
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    (void)w.client().output();  // the client logs the closes
    descriptors = OpenDescriptors(w.client().pid());
    if (descriptors <= idleDescriptors) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LE(descriptors, idleDescriptors) << "idle: " << idleDescriptors;
  std::string status;
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    status = w.Curl("'" + statusUrl + "'");
    if (mv::test::ReSearch(status, "\"Tunnelled\":\\{\"Total\":[0-9]+,\"Open\":0\\}") &&
        mv::test::ReSearch(status, "\"Direct\":\\{\"Total\":[0-9]+,\"Open\":0\\}")) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(mv::test::ReSearch(status, "\"Tunnelled\":\\{\"Total\":[0-9]+,\"Open\":0\\}")) << status;
  EXPECT_TRUE(mv::test::ReSearch(status, "\"Direct\":\\{\"Total\":[0-9]+,\"Open\":0\\}")) << status;
  EXPECT_TRUE(mv::test::ReSearch(status, "\"Connections\":0")) << status;
}

}  // namespace
}  // namespace mvtest::e2e
