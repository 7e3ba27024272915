// A loop whose events are sparse sleeps between them: it spends its CPU on the events, not
// on waiting for the next one.
#include "base/loop.hpp"
#include "net/tcp.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace mv {
namespace {

using namespace std::chrono_literals;

std::chrono::microseconds ProcessCpuTime() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto tv = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

// The mix a loop sees on a paced download with new connections coming in: a timer every
// 300 µs and a connection accepted every 5 ms, for 200 ms. The loop does almost nothing per
// event, so its CPU time is a small part of the wall time; a loop that spins between events
// takes most of a core. A busy machine only lowers the CPU a spinning loop gets.
TEST(Loop, SleepsBetweenSparseEvents) {
  Loop loop;
  loop.Start();
  auto listener = loop.RunSync([&]() -> awaitable<std::shared_ptr<TcpListener>> {
    auto ln = TcpListener::Listen(co_await CurrentExecutor(), "127.0.0.1:0");
    EXPECT_TRUE(ln) << ln.error().message;
    co_return ln ? *ln : nullptr;
  });
  ASSERT_TRUE(listener);
  const auto port = listener->port();
  std::atomic<int> accepted = 0;
  Spawn(loop.executor(), [listener, &accepted]() -> awaitable<void> {
    for (;;) {
      auto conn = co_await listener->Accept();
      if (!conn) co_return;
      ++accepted;
    }
  });

  std::promise<void> ticked;
  const auto cpu0 = ProcessCpuTime();
  const auto wall0 = std::chrono::steady_clock::now();
  Spawn(loop.executor(), [&ticked]() -> awaitable<void> {
    for (int i = 0; i < 667; ++i) co_await Sleep(300us);
    ticked.set_value();
  });
  auto done = ticked.get_future();
  asio::io_context dialer;
  int dialed = 0;
  while (done.wait_for(5ms) != std::future_status::ready) {
    asio::ip::tcp::socket s(dialer);
    boost::system::error_code ec;
    s.connect({asio::ip::address_v4::loopback(), port}, ec);
    ASSERT_FALSE(ec) << ec.message();
    ++dialed;
  }
  const auto wall = std::chrono::steady_clock::now() - wall0;
  const auto cpu = ProcessCpuTime() - cpu0;

  loop.RunSync([&]() -> awaitable<void> {
    listener->Close();
    co_return;
  });
  loop.Stop();
  EXPECT_GT(dialed, 10);
  EXPECT_GT(accepted, 0);
  EXPECT_LT(cpu, wall / 2) << "CPU " << cpu.count() << " µs in "
                           << std::chrono::duration_cast<std::chrono::microseconds>(wall).count()
                           << " µs of wall time";
}

}  // namespace
}  // namespace mv
