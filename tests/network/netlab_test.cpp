// The lab itself: what crosses its delayed link arrives whole, and its loss drops packets in
// both directions until it is cleared.
#include "network_test.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <string>

namespace mvtest::network {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kBulkBytes = 8 << 20;

// Byte i of the transfer.
std::uint8_t PatternAt(std::size_t i) { return static_cast<std::uint8_t>(i % 251); }

sockaddr_in ServerAddr(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, NetLab::kServerAddr, &a.sin_addr);
  return a;
}

// Every send and receive is bounded, so that a broken link fails the test instead of hanging it.
void BoundIo(int fd) {
  timeval limit{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// Serves kBulkBytes of the pattern to one connection on the server host's address; the port
// goes to `port` once it listens (0 when it cannot).
void ServeBulk(std::promise<std::uint16_t>& port) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = ServerAddr(0);
  socklen_t len = sizeof a;
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    port.set_value(0);
    close(listener);
    return;
  }
  port.set_value(ntohs(a.sin_port));
  pollfd p{listener, POLLIN, 0};
  const int conn = poll(&p, 1, 30'000) == 1 ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  close(listener);
  if (conn < 0) return;
  BoundIo(conn);
  std::string block(1 << 16, '\0');
  for (std::size_t sent = 0; sent < kBulkBytes;) {
    const std::size_t n = std::min(block.size(), kBulkBytes - sent);
    for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<char>(PatternAt(sent + i));
    const ssize_t w = send(conn, block.data(), n, MSG_NOSIGNAL);
    if (w <= 0) break;
    sent += static_cast<std::size_t>(w);
  }
  close(conn);
}

// Reads to the end what the server sends: the count of bytes that matched the pattern before
// the first one that did not, and the count read.
struct Received {
  std::size_t intact = 0;
  std::size_t total = 0;
};

Received FetchBulk(std::uint16_t port) {
  Received r;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  BoundIo(fd);
  sockaddr_in a = ServerAddr(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return r;
  }
  bool intact = true;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      intact = intact && static_cast<std::uint8_t>(buf[i]) == PatternAt(r.total + i);
      if (intact) ++r.intact;
    }
    r.total += static_cast<std::size_t>(n);
  }
  close(fd);
  return r;
}

using NetLabTest = NetworkTest;

TEST_F(NetLabTest, BulkTcpCrossesTheDelayedLinkByteExact) {
  std::promise<std::uint16_t> port;
  auto listening = port.get_future();
  std::thread server = lab_->StartIn(NetLab::Host::server, [&] { ServeBulk(port); });
  Received got;
  const auto start = std::chrono::steady_clock::now();
  std::thread client = lab_->StartIn(NetLab::Host::client, [&] {
    const std::uint16_t p = listening.get();
    if (p != 0) got = FetchBulk(p);
  });
  client.join();
  server.join();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("%zu bytes over the lab's link in %lld ms\n", got.total, static_cast<long long>(ms.count()));
  EXPECT_EQ(got.total, kBulkBytes);
  EXPECT_EQ(got.intact, kBulkBytes);
}

TEST_F(NetLabTest, LossDropsPacketsBothWaysUntilCleared) {
  // Half of each direction: a quarter of the round trips come back. Some, and not all, of 40
  // come back unless the loss is broken (the chance of either by luck is below 1 in 10^4).
  ASSERT_TRUE(lab_->SetLoss(50));
  const PingStats lossy = lab_->Ping(NetLab::Host::client, NetLab::kServerAddr, 40, 20ms);
  std::printf("with 50%% loss each way, %d of %d round trips\n", lossy.received(), lossy.sent);
  EXPECT_GT(lossy.received(), 0);
  EXPECT_LT(lossy.received(), lossy.sent);
  ASSERT_TRUE(lab_->SetLoss(0));
  const PingStats clear = lab_->Ping(NetLab::Host::client, NetLab::kServerAddr, 20, 20ms);
  EXPECT_EQ(clear.received(), clear.sent);
}

}  // namespace
}  // namespace mvtest::network
