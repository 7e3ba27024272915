// Data tunnels over a real multiplexer: a client tunnel on one end of a byte pipe, the
// accepting multiplexer on the other.
#include "backend/data_tunnel.hpp"

#include "backend/probe_conn.hpp"
#include "base/log.hpp"
#include "proto/mux.hpp"
#include "proto/pipe.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mv {
namespace {

using mvtest::ProbeConn;

// Lets every ready task run for a while, bounded so that a fault fails instead of hanging.
awaitable<void> Settle() {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < 200; ++i) co_await asio::post(ex, asio::use_awaitable);
}

struct Fixture {
  std::shared_ptr<TaskGroup> tasks;  // the tunnel's owner; each test closes it before its loop goes
  std::shared_ptr<ProbeConn> proxyConn;
  std::shared_ptr<BytePipeConn> serverEnd;
  std::shared_ptr<mux::Session> server;
  std::shared_ptr<dataTunnel> tunnel;
};

Fixture Make(const Executor& ex) {
  auto [a, b] = NewBytePipe(ex, kBytePipeLimit);
  Fixture f;
  f.tasks = std::make_shared<TaskGroup>(ex);
  f.proxyConn = std::make_shared<ProbeConn>(a);
  f.serverEnd = b;
  f.server = mux::NewServer(std::make_shared<TaskGroup>(ex), b);  // the peer's: not the tunnel's
  ProxyInfo p;
  p.Addr = "192.0.2.1:443";
  p.Category = "free";
  f.tunnel = newDataTunnel(f.tasks, f.proxyConn, p);
  return f;
}

// The tunnel's own lines, in order.
std::vector<std::string> TunnelLines(const LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& l : log.lines()) {
    if (l.starts_with("dataTunnel(") || l == "data tunnel close") out.push_back(l);
  }
  return out;
}

TEST(DataTunnel, ReplacedTunnelClosesAfterItsLastConnection) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    LogCapture log;
    auto f = Make(ex);
    EXPECT_EQ(f.tunnel->proxy().Addr, "192.0.2.1:443");
    auto c1 = co_await f.tunnel->newDataConnection();
    auto c2 = co_await f.tunnel->newDataConnection();
    CO_ASSERT_TRUE(c1 && c2);

    // The connection is a real stream: its bytes reach the proxy's side.
    std::string hello = "hello";
    auto w = co_await c1->Write(asio::buffer(hello));
    CO_ASSERT_TRUE(w);
    auto accepted = co_await f.server->Accept();
    CO_ASSERT_TRUE(accepted);
    char buf[16];
    auto n = co_await (*accepted)->Read(asio::buffer(buf));
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), "hello");

    co_await f.tunnel->setActive(false);
    co_await Settle();
    EXPECT_FALSE(f.tunnel->isClosed());  // inactive but still carrying two connections
    c1->Close();
    co_await Settle();
    EXPECT_FALSE(f.proxyConn->closed);
    c2->Close();
    co_await Settle();

    EXPECT_EQ(TunnelLines(log), (std::vector<std::string>{
                                    "dataTunnel(active: true) has 1 connections",
                                    "dataTunnel(active: true) has 2 connections",
                                    "dataTunnel(active: false) has 1 connections",
                                    "dataTunnel(active: false) has 0 connections",
                                    "data tunnel close",
                                }));
    EXPECT_TRUE(f.tunnel->isClosed());
    EXPECT_TRUE(f.proxyConn->closed);
    co_await f.tasks->CancelAndWait();
  });
}

TEST(DataTunnel, ActiveTunnelStaysOpenIdleAndDeactivatingAnIdleOneClosesIt) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    LogCapture log;
    auto f = Make(ex);
    auto c = co_await f.tunnel->newDataConnection();
    CO_ASSERT_TRUE(c);
    c->Close();
    co_await Settle();
    EXPECT_FALSE(f.tunnel->isClosed());  // the dispatcher's tunnel waits for the next request
    EXPECT_FALSE(f.proxyConn->closed);

    co_await f.tunnel->setActive(false);
    co_await Settle();
    EXPECT_TRUE(f.tunnel->isClosed());
    EXPECT_TRUE(f.proxyConn->closed);
    EXPECT_EQ(TunnelLines(log), (std::vector<std::string>{
                                    "dataTunnel(active: true) has 1 connections",
                                    "dataTunnel(active: true) has 0 connections",
                                    "data tunnel close",
                                }));
    co_await f.tasks->CancelAndWait();
  });
}

TEST(DataTunnel, DoubleClosesCountOnce) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    LogCapture log;
    auto f = Make(ex);
    auto c1 = co_await f.tunnel->newDataConnection();
    auto c2 = co_await f.tunnel->newDataConnection();
    CO_ASSERT_TRUE(c1 && c2);
    c1->Close();
    c1->Close();
    co_await Settle();
    c1->Close();
    co_await f.tunnel->setActive(false);
    co_await Settle();
    // c2 still counts: a second close of c1 must not have taken the tunnel down.
    EXPECT_FALSE(f.tunnel->isClosed());

    f.tunnel->close();
    f.tunnel->close();
    co_await Settle();
    EXPECT_TRUE(f.proxyConn->closed);
    // After the tunnel closed, its leftovers return at once and change nothing.
    c2->Close();
    co_await f.tunnel->setCnt(+1);
    co_await f.tunnel->setActive(true);
    auto late = co_await f.tunnel->newDataConnection();
    EXPECT_EQ(late, nullptr);
    co_await Settle();
    EXPECT_EQ(TunnelLines(log), (std::vector<std::string>{
                                    "dataTunnel(active: true) has 1 connections",
                                    "dataTunnel(active: true) has 2 connections",
                                    "dataTunnel(active: true) has 1 connections",
                                    "data tunnel close",
                                }));
    co_await f.tasks->CancelAndWait();
  });
}

TEST(DataTunnel, NoStreamOnceTheProxyConnectionHasEnded) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto f = Make(ex);
    f.serverEnd->Close();  // the proxy went away
    co_await Settle();
    auto c = co_await f.tunnel->newDataConnection();
    EXPECT_EQ(c, nullptr);
    // The dispatcher decides what happens to the tunnel, not the tunnel itself.
    EXPECT_FALSE(f.tunnel->isClosed());
    f.tunnel->close();
    co_await f.tasks->CancelAndWait();
  });
}

// The owner's stop ends the tunnel's task, which closes the multiplexer and the tunnel; a
// connection closed afterwards changes nothing.
TEST(DataTunnel, CancelledByItsGroupClosesMultiplexerAndTunnel) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto f = Make(ex);
    auto c = co_await f.tunnel->newDataConnection();
    CO_ASSERT_TRUE(c);
    co_await Settle();
    EXPECT_EQ(f.tasks->size(), 3u);  // the tunnel's task and its multiplexer's two
    co_await f.tasks->CancelAndWait();
    EXPECT_EQ(f.tasks->size(), 0u);
    EXPECT_TRUE(f.tunnel->isClosed());
    EXPECT_TRUE(f.proxyConn->closed);
    c->Close();
    co_await Settle();
    EXPECT_EQ(f.tasks->size(), 0u);
  });
}

TEST(DataTunnel, DroppedTunnelEndsItsTaskAndMultiplexer) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto f = Make(ex);
    co_await Settle();
    f.tunnel.reset();
    co_await Settle();
    EXPECT_TRUE(f.proxyConn->closed);
    co_await f.tasks->CancelAndWait();
  });
}

}  // namespace
}  // namespace mv
