// The local proxies under many idle peers, measured from outside in a child process: a full
// descriptor table stops accepting without stopping the connections being served, and the
// memory that many connections took comes back once they close.
#include "support/child.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A blocking loopback connection, closed with the object.
class Client {
 public:
  explicit Client(const std::string& hostport) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(hostport.substr(hostport.rfind(':') + 1))));
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) close();
  }
  ~Client() { close(); }
  Client(Client&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Client& operator=(Client&&) = delete;
  bool ok() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send(std::string_view s) const { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }
  // Reads until `done(bytes)`, the peer closed or 20 s passed (a guard against a hang).
  template <class F>
  std::string read(F done) const {
    std::string out;
    char buf[4096];
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!done(out) && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
};

const std::string kGet = "GET http://x.test/ HTTP/1.1\r\nHost: x.test\r\n\r\n";
// The proxy's answer to kGet: a short reply with its length.
bool AnsweredOk(const std::string& got) { return got.starts_with("HTTP/1.1 200") && got.ends_with("\r\n\r\nok"); }
std::string ReadAnswer(const Client& c) {
  return c.read([](const std::string& got) { return got.ends_with("\r\n\r\nok"); });
}

struct Servers {
  mvtest::Child child;
  std::string http, socks;
  explicit Servers(std::vector<std::string> argv) : child(std::move(argv)) {
    if (!child.WaitForOutput("socks=", 20000ms)) return;
    const std::string out = child.output();
    auto field = [&](const std::string& name) {
      auto at = out.find(name + "=") + name.size() + 1;
      return out.substr(at, out.find_first_of(" \n", at) - at);
    };
    http = field("http");
    socks = field("socks");
  }
  std::size_t fds() const {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(child.pid()) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      ++n;
    return n;
  }
  // Waits (at most `limit`, a guard) until `done(fds())`, reading the child's log all the
  // while: a full pipe would stop it.
  template <class F>
  bool WaitFds(F done, std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done(fds())) {
      child.output();
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  std::size_t rssKiB() const {
    std::ifstream f("/proc/" + std::to_string(child.pid()) + "/status");
    std::string line;
    while (std::getline(f, line))
      if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
    return 0;
  }
};

// Sends kGet on `n` fresh connections and checks each answer; the connections stay open.
std::vector<Client> ServedConnections(const std::string& addr, int n) {
  std::vector<Client> out;
  for (int i = 0; i < n; ++i) {
    Client c(addr);
    EXPECT_TRUE(c.ok() && c.send(kGet));
    EXPECT_TRUE(AnsweredOk(ReadAnswer(c)));
    out.push_back(std::move(c));
  }
  return out;
}

TEST(IdlePeers, AFullDescriptorTableKeepsServingAndTheFirstFreedDescriptorServesAtOnce) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers check whether memory is readable through a pipe of their own, so with
  // no descriptor left they report sound objects as broken.
  GTEST_SKIP() << "takes away the descriptors the sanitizers' own checks need";
#endif
  constexpr std::size_t kLimit = 64;
  Servers s({MV_PROXY_SERVERS_BIN, std::to_string(kLimit)});
  ASSERT_FALSE(s.http.empty()) << s.child.output();
  auto first = ServedConnections(s.http, 1);
  const std::size_t before = s.fds();
  ASSERT_LT(before, kLimit);
  // More connections than the table holds: the first ones are accepted (in the order they
  // came) and answered, the rest wait in the listen queue while accepting fails.
  const std::size_t served = kLimit - before;
  std::vector<Client> extra;
  for (std::size_t i = 0; i < served + 20; ++i) {
    extra.emplace_back(s.http);
    ASSERT_TRUE(extra.back().ok() && extra.back().send(kGet));
  }
  ASSERT_TRUE(s.WaitFds([&](std::size_t n) { return n >= kLimit; })) << s.fds();
  for (std::size_t i = 0; i < served; ++i) EXPECT_TRUE(AnsweredOk(ReadAnswer(extra[i]))) << i;
  // The connections it has are still served.
  ASSERT_TRUE(first[0].send(kGet));
  EXPECT_TRUE(AnsweredOk(ReadAnswer(first[0])));

  // Free one descriptor: the connection that waited longest is accepted and answered.
  extra[0].close();
  EXPECT_TRUE(AnsweredOk(ReadAnswer(extra[served]))) << "the first waiting connection";
  // Once the others are gone, a new connection is served.
  extra.clear();
  ASSERT_TRUE(s.WaitFds([&](std::size_t n) { return n < kLimit; })) << s.fds();
  auto again = ServedConnections(s.http, 1);
  ASSERT_TRUE(first[0].send(kGet));
  EXPECT_TRUE(AnsweredOk(ReadAnswer(first[0])));
}

// Many idle peers (kept HTTP connections after a request, SOCKS clients after their
// greeting), then all gone: the process's resident memory comes back near its idle size.
TEST(IdlePeers, MemoryTakenByManyIdleConnectionsComesBackWhenTheyClose) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers hold freed memory back on purpose";
#endif
  // Each side of a loopback connection holds a descriptor in its process (the child
  // inherits the limit): up to 20,000 connections, as many as the limit allows with room for
  // the processes' own files.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  ::getrlimit(RLIMIT_NOFILE, &lim);
  const std::size_t count = std::min<std::size_t>(20000, lim.rlim_cur > 1000 ? lim.rlim_cur - 1000 : 0);
  if (count < 5000) GTEST_SKIP() << "descriptor limit " << lim.rlim_cur << " too low";
  Servers s({MV_PROXY_SERVERS_BIN});
  ASSERT_FALSE(s.http.empty()) << s.child.output();
  const std::size_t idleFds = s.fds();
  // The first connections set up what stays for the process's life.
  { auto warm = ServedConnections(s.http, 200); }
  ASSERT_TRUE(s.WaitFds([&](std::size_t n) { return n <= idleFds; }));
  const std::size_t baseline = s.rssKiB();

  std::vector<Client> peers;
  peers.reserve(count);
  const std::string greeting("\x05\x01\x00", 3);
  for (std::size_t i = 0; i < count; ++i) {
    const bool http = i % 2 == 0;
    Client c(http ? s.http : s.socks);
    ASSERT_TRUE(c.ok()) << i;
    ASSERT_TRUE(c.send(http ? kGet : greeting));
    peers.push_back(std::move(c));
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (i % 1000 == 0) s.child.output();
    if (i % 2 == 0) {
      ASSERT_TRUE(AnsweredOk(ReadAnswer(peers[i]))) << i;
    } else {
      ASSERT_EQ(peers[i].read([](const std::string& got) { return got.size() >= 2; }), std::string("\x05\x00", 2)) << i;
    }
  }
  ASSERT_TRUE(s.WaitFds([&](std::size_t n) { return n >= idleFds + count; }));
  const std::size_t busy = s.rssKiB();
  peers.clear();
  ASSERT_TRUE(s.WaitFds([&](std::size_t n) { return n <= idleFds; })) << s.fds() << " open, " << idleFds << " idle";
  // Memory is given back once the last of a burst has closed; allow the loop a moment.
  std::size_t after = s.rssKiB();
  for (int i = 0; i < 200 && after > baseline * 6 / 5; ++i) {
    std::this_thread::sleep_for(10ms);
    after = s.rssKiB();
  }
  RecordProperty("rss_idle_kib", std::to_string(baseline));
  RecordProperty("rss_busy_kib", std::to_string(busy));
  RecordProperty("rss_after_kib", std::to_string(after));
  std::printf("%zu connections: idle %zu KiB, busy %zu KiB, after %zu KiB\n", count, baseline, busy, after);
  EXPECT_LE(after, baseline * 6 / 5) << "idle " << baseline << " KiB, busy " << busy << " KiB";
}

}  // namespace
