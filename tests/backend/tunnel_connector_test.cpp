// The tunnel connector against a scripted control server and scripted proxies: each proxy's
// transport is a byte pipe whose far end speaks the real credential handshake and then the
// accepting multiplexer.
#include "backend/tunnel_connector.hpp"

#include "backend/probe_conn.hpp"
#include "backend/tunnel_fakes.hpp"
#include "base/log.hpp"
#include "model/backevent.hpp"
#include "proto/mux.hpp"
#include "proto/pipe.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace mv {
namespace {

using namespace fakes;

using namespace std::chrono_literals;

TEST(TunnelConnector, RegistersAndStoresTheDeviceBeforeFetchingItsList) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    World w(ex);
    w.control->device = Device();
    w.control->lists["dev-ctrl"] = {List({Proxy("a:1")})};
    co_await w.Watch();

    auto t = co_await w.connector->getDataTunnel(10s);
    CO_ASSERT_TRUE(t);
    EXPECT_EQ((*t)->proxy().Addr, "a:1");
    EXPECT_EQ(w.control->sent.size(), 2u);
    EXPECT_TRUE(w.control->sent[0].starts_with("/device/auth "));
    EXPECT_EQ(w.control->sent[1], "/proxy/list " + Device().CtrlCookie.String());
    EXPECT_TRUE(w.control->deviceStoredAtListFetch);
    EXPECT_EQ(w.cdb.GetDeivce(), Device());
    EXPECT_EQ(w.proxies->credentials["a:1"], Device().ProxyCookie);
    EXPECT_TRUE(w.cdb.GetDeviceProxyInfo());
    EXPECT_FALSE(w.cdb.GetUserProxyInfo());

    // The tunnel carries streams to the proxy's multiplexer.
    auto c = co_await (*t)->newDataConnection();
    CO_ASSERT_TRUE(c);
    std::string ping = "ping";
    auto wr = co_await c->Write(asio::buffer(ping));
    EXPECT_TRUE(wr);
    CO_ASSERT_TRUE(w.proxies->servers.size() == 1);
    auto s = co_await w.proxies->servers[0]->Accept();
    CO_ASSERT_TRUE(s);
    char buf[8];
    auto n = co_await (*s)->Read(asio::buffer(buf));
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), "ping");
    (*t)->close();
    co_await Settle();
    EXPECT_EQ(*w.results, (std::vector<Outcome>{{"a:1", ProxyConnResult::tunsucc},
                                                {"a:1", ProxyConnResult::tunestd}}));
    co_await w.Stop();
  });
}

TEST(TunnelConnector, SignedInUserIsServedWithTheUsersCredentials) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    World w(ex);
    (void)w.cdb.SaveDevice(Device());
    (void)w.cdb.SaveUser(User());
    w.control->lists["user-ctrl"] = {List({Proxy("u:1")})};
    w.control->lists["dev-ctrl"] = {List({Proxy("d:1")})};

    auto t = co_await w.connector->getDataTunnel(10s);
    CO_ASSERT_TRUE(t);
    EXPECT_EQ((*t)->proxy().Addr, "u:1");
    EXPECT_EQ(w.control->sent,
              (std::vector<std::string>{"/proxy/list " + User().CtrlCookie.String()}));
    EXPECT_EQ(w.proxies->credentials["u:1"], User().ProxyCookie);
    EXPECT_TRUE(w.cdb.GetUserProxyInfo());
    EXPECT_FALSE(w.cdb.GetDeviceProxyInfo());
    (*t)->close();
    co_await w.Stop();
  });
}

// A stored list races at once; the fresh list fetched meanwhile replaces it, and is raced
// when the stored one leads nowhere.
TEST(TunnelConnector, AStoredListRacesBeforeTheFreshListComesAndTheFreshOneReplacesIt) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    World w(ex);
    (void)w.cdb.SaveDevice(Device());
    (void)w.cdb.SaveDeviceProxyInfo(List({Proxy("stored:1")}));
    w.control->lists["dev-ctrl"] = {List({Proxy("fresh:1")})};
    w.control->listGate = std::make_shared<Chan<std::monostate>>(ex, 1);
    auto storedAddr = [&w] {
      auto list = w.cdb.GetDeviceProxyInfo();
      return list && list->Proxies && !list->Proxies->empty() ? list->Proxies->front().Addr
                                                              : std::string();
    };

    auto t = co_await w.connector->getDataTunnel(10s);
    CO_ASSERT_TRUE(t);
    EXPECT_EQ((*t)->proxy().Addr, "stored:1");
    // The list was asked for and is still on its way.
    EXPECT_EQ(w.control->sent,
              std::vector<std::string>{"/proxy/list " + Device().CtrlCookie.String()});
    EXPECT_EQ(storedAddr(), "stored:1");

    std::monostate token;
    w.control->listGate->TrySend(token);
    for (int i = 0; i < 1000 && storedAddr() != "fresh:1"; ++i) co_await Settle();
    EXPECT_EQ(storedAddr(), "fresh:1");
    (*t)->close();
    co_await w.Stop();
  });
}

TEST(TunnelConnector, AStoredListThatFailsFallsBackToTheFreshOne) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    World w(ex);
    (void)w.cdb.SaveDevice(Device());
    (void)w.cdb.SaveDeviceProxyInfo(List({Proxy("stale:1")}));
    w.proxies->scripts["stale:1"] = {ProxyScript::refuse};
    w.control->lists["dev-ctrl"] = {List({Proxy("fresh:1")})};
    co_await w.Watch();

    auto t = co_await w.connector->getDataTunnel(10s);
    CO_ASSERT_TRUE(t);
    EXPECT_EQ((*t)->proxy().Addr, "fresh:1");
    EXPECT_EQ(w.control->sent.size(), 1u);
    auto stored = w.cdb.GetDeviceProxyInfo();
    CO_ASSERT_TRUE(stored && stored->Proxies && stored->Proxies->size() == 1);
    EXPECT_EQ(stored->Proxies->front().Addr, "fresh:1");
    co_await Settle();
    EXPECT_EQ(*w.results, (std::vector<Outcome>{{"stale:1", ProxyConnResult::tunfail},
                                                {"fresh:1", ProxyConnResult::tunsucc},
                                                {"fresh:1", ProxyConnResult::tunestd}}));
    EXPECT_TRUE(w.proxies->clientEnds["stale:1"]->closed);  // a refused carrier is dropped
    (*t)->close();
    co_await w.Stop();
  });
}

// With nothing fresh to fall back on, the stored list's failure stands and the list goes:
// the next call asks the server again.
TEST(TunnelConnector, AStoredListThatFailsWithNoFreshListIsErased) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    World w(ex);
    (void)w.cdb.SaveDevice(Device());
    (void)w.cdb.SaveDeviceProxyInfo(List({Proxy("stale:1")}));
    w.proxies->scripts["stale:1"] = {ProxyScript::refuse};
    w.control->listStatus = 500;

    auto first = co_await w.connector->getDataTunnel(10s);
    CO_ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message, "all attemps to connect proxy have failed");
    EXPECT_FALSE(w.cdb.GetDeviceProxyInfo());

    w.control->lists["dev-ctrl"] = {List({Proxy("fresh:1")})};
    auto second = co_await w.connector->getDataTunnel(10s);
    CO_ASSERT_TRUE(second);
    EXPECT_EQ((*second)->proxy().Addr, "fresh:1");
    EXPECT_EQ(w.control->sent.size(), 2u);
    (*second)->close();
    co_await w.Stop();
  });
}

TEST(TunnelConnector, RanksShadowsocksFirstAndReportsEveryFailure) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    World w(ex);
    LogCapture log;
    (void)w.cdb.SaveDevice(Device());
    w.control->lists["dev-ctrl"] = {
        List({Proxy("A:1"), Proxy("B:1", "meek"), Proxy("C:1"), Proxy("D:1", "meek")})};
    for (auto a : {"A:1", "B:1", "C:1", "D:1"}) w.proxies->scripts[a] = {ProxyScript::failDial};
    co_await w.Watch();

    auto t = co_await w.connector->getDataTunnel(10s);
    CO_ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message, "all attemps to connect proxy have failed");
    EXPECT_EQ(w.Dialled(), (std::vector<std::string>{"A:1", "C:1", "B:1", "D:1"}));
    co_await Settle();
    EXPECT_EQ(w.results->size(), 4u);
    for (const auto& r : *w.results) EXPECT_EQ(r.res, ProxyConnResult::connfail);
    EXPECT_FALSE(w.cdb.GetDeviceProxyInfo());

    EXPECT_TRUE(log.Contains("clientTunnelConnector::connectDataTunnelParallel: total 4 proxies"));
    EXPECT_TRUE(log.Contains("proxies: [{A:1 hk shadowsocks free} {C:1 hk shadowsocks free} "
                             "{B:1 hk meek free} {D:1 hk meek free}]"));
    EXPECT_FALSE(log.Contains("c2VjcmV0LWtleQ"));  // the proxies' keys stay out of the log
    EXPECT_TRUE(log.Contains("[C:1] connection failed"));
    co_await w.Stop();
  });
}

// The status board's table of the race: ranked order, each proxy's last published outcome,
// the winner's latency, and nothing for an attempt cancelled when the race was decided.
TEST(TunnelConnector, TheStatusBoardShowsTheRaceAsItsOutcomesArePublished) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    World w(ex);
    (void)w.cdb.SaveDevice(Device());
    (void)w.cdb.SaveDeviceProxyInfo(List({Proxy("down:1"), Proxy("m:1", "meek"),
                                          Proxy("refuses:1"), Proxy("ok:1")}));
    w.proxies->scripts["down:1"] = {ProxyScript::failDial};
    w.proxies->scripts["refuses:1"] = {ProxyScript::refuse};
    w.proxies->scripts["ok:1"] = {ProxyScript::accept, 30ms};
    w.proxies->scripts["m:1"] = {ProxyScript::silent};
    co_await w.Watch();

    auto t = co_await w.connector->getDataTunnel(10s);
    CO_ASSERT_TRUE(t);
    EXPECT_EQ((*t)->proxy().Addr, "ok:1");
    co_await Settle();
    auto race = w.board->snapshot().lastRace;
    CO_ASSERT_TRUE(race);
    std::vector<std::string> rows;
    for (const auto& a : race->attempts) {
      rows.push_back(a.proxy.Addr + " " +
                     (a.result ? std::string(to_string(*a.result)) : std::string("-")));
      EXPECT_EQ(a.proxy.Arg, "");
    }
    // The silent meek proxy was cancelled when the race was decided: no outcome, ever.
    EXPECT_EQ(rows, (std::vector<std::string>{"down:1 connfail", "refuses:1 tunfail",
                                              "ok:1 tunestd", "m:1 -"}));
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(race->attempts[i].tried) << i;
    EXPECT_GE(race->attempts[2].latency, 30);  // the scripted proxy answered after 30 ms
    EXPECT_EQ(race->attempts[0].latency, 0);
    // Every outcome on the board was also published on the bus.
    EXPECT_EQ(w.results->size(), 4u);
    (*t)->close();
    co_await w.Stop();
  });
}

TEST(TunnelConnector, SilentProxiesStartTwoAtOnceThenOnePerTickUntilTheOverallLimit) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    const Duration tick = 40ms;
    World w(ex, tick);
    LogCapture log;
    (void)w.cdb.SaveDevice(Device());
    (void)w.cdb.SaveDeviceProxyInfo(
        List({Proxy("p1:1"), Proxy("p2:1"), Proxy("p3:1"), Proxy("p4:1"), Proxy("p5:1")}));
    for (auto a : {"p1:1", "p2:1", "p3:1", "p4:1", "p5:1"})
      w.proxies->scripts[a] = {ProxyScript::silent};
    const std::string tickLine = "[backend] one more token to connect proxy";
    w.proxies->ticksSoFar = [&] {
      const auto lines = log.lines();
      return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), tickLine));
    };

    // Budget 500 ms: the race gives up at 1 s, long after every proxy has started (three
    // ticks), even on a loaded machine.
    auto t = co_await w.connector->getDataTunnel(500ms);
    CO_ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message, "all attemps to connect proxy timeout");
    EXPECT_TRUE(t.error().IsTimeout());
    EXPECT_FALSE(w.cdb.GetDeviceProxyInfo());
    const auto& d = w.proxies->dialled;
    CO_ASSERT_TRUE(d.size() == 5);
    EXPECT_EQ(w.Dialled(), (std::vector<std::string>{"p1:1", "p2:1", "p3:1", "p4:1", "p5:1"}));
    // Two at once, then one per tick: counted in ticks, not time, which a loaded machine
    // stretches.
    std::vector<std::size_t> ticks;
    for (const auto& x : d) ticks.push_back(x.ticks);
    EXPECT_EQ(ticks, (std::vector<std::size_t>{0, 0, 1, 2, 3}));
    co_await w.Stop();
  });
}

TEST(TunnelConnector, FirstSuccessWinsAndTheOtherConnectionIsClosed) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    World w(ex);
    (void)w.cdb.SaveDevice(Device());
    (void)w.cdb.SaveDeviceProxyInfo(List({Proxy("fast:1"), Proxy("slow:1")}));
    w.proxies->scripts["fast:1"] = {ProxyScript::accept, 5ms};
    w.proxies->scripts["slow:1"] = {ProxyScript::accept, 15ms};
    co_await w.Watch();

    auto t = co_await w.connector->getDataTunnel(10s);
    CO_ASSERT_TRUE(t);
    EXPECT_EQ((*t)->proxy().Addr, "fast:1");
    // The loser was cancelled when the race was decided: a transport it had opened by then
    // (a loaded machine lets it get that far) is closed, and it never gets to the credential.
    co_await Settle();
    auto& ends = w.proxies->clientEnds;
    if (ends.contains("slow:1")) {
      EXPECT_TRUE(ends["slow:1"]->closed);
    }
    EXPECT_FALSE(w.proxies->clientEnds["fast:1"]->closed);
    std::vector<Outcome> fast, slow;
    for (const auto& r : *w.results) (r.addr == "fast:1" ? fast : slow).push_back(r);
    EXPECT_EQ(fast, (std::vector<Outcome>{{"fast:1", ProxyConnResult::tunsucc},
                                          {"fast:1", ProxyConnResult::tunestd}}));
    EXPECT_TRUE(slow.empty() || slow == (std::vector<Outcome>{{"slow:1", ProxyConnResult::tunsucc}}));
    (*t)->close();
    co_await w.Stop();
  });
}

// A loser whose proxy opened the transport but never answers the credential is cancelled
// as soon as the race is decided, long before its own limit: its connection is closed.
TEST(TunnelConnector, LoserThatNeverAnswersIsClosedRightAfterTheWinner) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    World w(ex);
    (void)w.cdb.SaveDevice(Device());
    (void)w.cdb.SaveDeviceProxyInfo(List({Proxy("mute:1"), Proxy("late:1")}));
    w.proxies->scripts["mute:1"] = {ProxyScript::mute};
    w.proxies->scripts["late:1"] = {ProxyScript::accept, 20ms};

    auto t = co_await w.connector->getDataTunnel(60s);  // the attempt's own limit
    CO_ASSERT_TRUE(t);
    EXPECT_EQ((*t)->proxy().Addr, "late:1");
    auto& ends = w.proxies->clientEnds;
    CO_ASSERT_TRUE(ends.contains("mute:1"));
    const auto deadline = Clock::now() + 10s;
    while (!ends["mute:1"]->closed && Clock::now() < deadline) co_await Sleep(5ms);
    EXPECT_TRUE(ends["mute:1"]->closed);
    EXPECT_FALSE(ends["late:1"]->closed);
    (*t)->close();
    co_await w.Stop();
    EXPECT_TRUE(ends["late:1"]->closed);  // the tunnel's task closed its multiplexer
  });
}

TEST(TunnelConnector, ListsAreCachedOnlyForUserAndDeviceCookies) {
  struct Case {
    std::string ctrlType;
    bool userCached;
  };
  for (const Case& c : {Case{"user_c", true}, Case{"guest_c", false}}) {
    SCOPED_TRACE(c.ctrlType);
    mvtest::Run([&c](Executor ex) -> awaitable<void> {
      World w(ex);
      (void)w.cdb.SaveUser(User(c.ctrlType));
      w.control->lists["user-ctrl"] = {List({Proxy("u:1")})};
      auto t = co_await w.connector->getDataTunnel(10s);
      CO_ASSERT_TRUE(t);  // the list is used either way
      EXPECT_EQ(w.cdb.GetUserProxyInfo().has_value(), c.userCached);
      EXPECT_FALSE(w.cdb.GetDeviceProxyInfo());
      (*t)->close();
      co_await w.Stop();
    });
  }
}

TEST(TunnelConnector, ControlFailuresComeBackUnchanged) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    World w(ex);
    w.control->authStatus = 500;
    auto t = co_await w.connector->getDataTunnel(10s);
    CO_ASSERT_FALSE(t);
    EXPECT_EQ(t.error().status, 500);
    EXPECT_FALSE(w.cdb.GetDeivce());
    co_await w.Stop();
  });
  mvtest::Run([](Executor ex) -> awaitable<void> {
    World w(ex);
    (void)w.cdb.SaveDevice(Device());  // no list for its cookie: the server answers 460
    auto t = co_await w.connector->getDataTunnel(10s);
    CO_ASSERT_FALSE(t);
    EXPECT_EQ(t.error().status, 460);
    EXPECT_TRUE(w.proxies->dialled.empty());
    co_await w.Stop();
  });
  mvtest::Run([](Executor ex) -> awaitable<void> {
    World w(ex);
    (void)w.cdb.SaveDevice(Device());
    w.control->lists["dev-ctrl"] = {List({}), List({Proxy("a:1")})};
    auto t = co_await w.connector->getDataTunnel(10s);
    CO_ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message, "all attemps to connect proxy have failed");
    EXPECT_FALSE(w.cdb.GetDeviceProxyInfo());  // an empty list is not kept either
    co_await w.Stop();
  });
}

}  // namespace
}  // namespace mv
