// The backend's life: the states it publishes, its listeners, its two attempts at the first
// tunnel, the erasure of rejected credentials, the search for a regular tunnel after a
// backup one and the way back from meek, against scripted control and proxy peers.
#include "backend/backend.hpp"

#include "backend/socks_client.hpp"
#include "backend/tunnel_fakes.hpp"
#include "base/log.hpp"
#include "net/tcp.hpp"
#include "proto/socks5_codec.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace mv {
namespace {

using namespace fakes;
using namespace std::chrono_literals;

ProxyInfo Meek(std::string addr) { return Proxy(std::move(addr), "meek"); }

struct Change {
  State o, n;
  bool operator==(const Change&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Change& c) {
  return os << to_string(c.o) << "->" << to_string(c.n);
}

ProxyInfo InCategory(std::string addr, std::string category) {
  ProxyInfo p = Proxy(std::move(addr));
  p.Category = std::move(category);
  return p;
}

// A loopback address that was free a moment ago.
std::string FreeAddr(const Executor& ex) {
  auto l = TcpListener::Listen(ex, "127.0.0.1:0");
  std::string addr = (*l)->LocalAddr().String();
  (*l)->Close();
  return addr;
}

struct BackendWorld {
  explicit BackendWorld(Executor ex, RetrySchedule retry = {})
      : control(std::make_shared<FakeControl>()),
        proxies(std::make_shared<FakeProxies>(ex)),
        cdb(World::Open(dir)),
        events(ex) {
    control->cdb = &cdb;
    control->device = Device();
    BackendOptions opt;
    opt.tunnelBudget = 2s;
    opt.socksTimeout = 5s;
    opt.httpSocksTimeout = 5s;
    opt.connector.tick = 20ms;
    opt.connector.dial = proxies->Dialer(proxies);
    opt.fasterTransport.firstRetry = 10ms;
    opt.fasterTransport.maxRetry = 80ms;
    opt.retry = retry;
    opt.watchNetwork = false;  // other tests' namespaces and links must not set off tries here
    backend = std::make_unique<Backend>(ex, events, opt);
    args.HttpAddr = FreeAddr(ex);
    args.SocksAddr = FreeAddr(ex);
    args.Cdb = &cdb;
    args.Ctrl.AccountCtrlUrl = *http::Url::Parse("https://account.test/");
    args.Ctrl.AccountCtrlRT = {control};
    args.Ctrl.ProxyCtrlUrl = *http::Url::Parse("https://proxy.test/");
    args.Ctrl.ProxyCtrlRT = {control};
  }

  awaitable<void> Watch() {
    backevent::StateChangeHandler record = [out = changes](State o, State n) -> awaitable<void> {
      out->push_back({o, n});
      co_return;
    };
    co_await events.ListenOn_STATE_CHANGE(std::move(record));
  }

  // Stops the backend and lets what that sets off run out, so that nothing is left parked
  // when the test's loop goes.
  awaitable<void> Stop() {
    co_await backend->Stop();
    co_await Settle();
  }

  // Waits (a bounded number of loop turns and short sleeps) until `n` changes are known.
  awaitable<bool> Changes(std::size_t n) {
    for (int i = 0; i < 2000 && changes->size() < n; ++i) co_await Sleep(5ms);
    co_return changes->size() >= n;
  }

  mvtest::TempDir dir;
  std::shared_ptr<FakeControl> control;
  std::shared_ptr<FakeProxies> proxies;
  ClientDB cdb;
  BackEvents events;  // the backend's own bus, which outlives it
  BackendArgs args;
  std::unique_ptr<Backend> backend;
  std::shared_ptr<std::vector<Change>> changes = std::make_shared<std::vector<Change>>();
};

// The next stream the scripted proxy's session accepts; the session is closed (and the
// accept fails) when none comes within `limit`, so a broken route fails instead of hanging.
awaitable<Result<std::shared_ptr<mux::Stream>>> AcceptWithin(std::shared_ptr<mux::Session> s,
                                                              Duration limit) {
  auto ex = co_await asio::this_coro::executor;
  Spawn(ex, [s, limit]() -> awaitable<void> {
    co_await Sleep(limit);
    s->Close();
  });
  co_return co_await s->Accept();
}

// A tunnelled connection through the backend's SOCKS5 proxy and the scripted proxy's end of
// it, once that has read the request.
struct TunnelledPair {
  std::shared_ptr<TcpConn> client;
  std::shared_ptr<mux::Stream> server;
};

awaitable<std::optional<TunnelledPair>> OpenTunnelled(const BackendWorld& w,
                                                      std::shared_ptr<mux::Session> session) {
  auto c = co_await mvtest::Greeted(w.args.SocksAddr);
  if (!c) co_return std::nullopt;
  const std::string req = mvtest::ConnectRequest("www.listed.example", 443);
  co_await c->Write(asio::buffer(req));
  auto stream = co_await AcceptWithin(std::move(session), 2s);
  if (!stream || !co_await ReadSocksRequest(**stream)) co_return std::nullopt;
  // The client's answer comes from the backend, the proxy's reply is the backend's to read.
  std::string answer(10, '\0');
  if (!co_await ReadFull(*c, asio::buffer(answer)) || answer[1] != kSocksRepSucceeded) co_return std::nullopt;
  const SocksReply ok{kSocksRepSucceeded, kSocksAtypIPv4, "0.0.0.0", 0};
  if (!co_await WriteSocksReply(**stream, ok)) co_return std::nullopt;
  co_return TunnelledPair{c, *stream};
}

// Whether `text` crosses from `from` to `to` whole.
awaitable<bool> Carries(Conn& from, Conn& to, std::string text) {
  if (!co_await from.Write(asio::buffer(text))) co_return false;
  std::string got(text.size(), '\0');
  co_return co_await ReadFull(to, asio::buffer(got)) && got == text;
}

// What the log said about the waits before the next try for a faster tunnel.
std::vector<std::string> NextTries(const LogCapture& log) {
  const std::string prefix = "[backend] next try for a faster tunnel in ";
  std::vector<std::string> out;
  for (const auto& line : log.lines()) {
    if (auto at = line.find(prefix); at != std::string::npos) out.push_back(line.substr(at + prefix.size()));
  }
  return out;
}

// What the log said about the waits before the next try to connect.
std::vector<std::string> RetryWaits(const LogCapture& log) {
  const std::string prefix = "[backend] next try to connect in ";
  std::vector<std::string> out;
  for (const auto& line : log.lines()) {
    if (auto at = line.find(prefix); at != std::string::npos) out.push_back(line.substr(at + prefix.size()));
  }
  return out;
}

std::size_t ListFetches(const FakeControl& control) {
  return std::ranges::count_if(control.sent, [](const std::string& s) { return s.starts_with("/proxy/list"); });
}

awaitable<bool> Refused(std::string addr) {
  auto c = co_await DialTcp(addr, 1s);
  if (c) (*c)->Close();
  co_return !c;
}

TEST(Backend, StartsConnectsRefusesASecondStartAndStopsAnyNumberOfTimes) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    BackendWorld w(ex);
    w.control->lists["dev-ctrl"] = {List({Proxy("a:1")})};
    co_await w.Watch();

    auto started = co_await w.backend->Start(w.args);
    EXPECT_TRUE(started);
    CO_ASSERT_TRUE(co_await w.Changes(3));
    EXPECT_EQ(w.backend->state(), State::CONNECTED);
    EXPECT_FALSE(co_await Refused(w.args.SocksAddr));
    EXPECT_FALSE(co_await Refused(w.args.HttpAddr));

    auto again = co_await w.backend->Start(w.args);
    CO_ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "[backend] already started");

    co_await w.backend->Stop();
    co_await w.backend->Stop();
    CO_ASSERT_TRUE(co_await w.Changes(5));
    const std::vector<Change> want = {{State::STOPPED, State::STARTING},
                                      {State::STARTING, State::CONNECTING},
                                      {State::CONNECTING, State::CONNECTED},
                                      {State::CONNECTED, State::STOPPED},
                                      {State::STOPPED, State::STOPPED}};
    EXPECT_EQ(*w.changes, want);
    EXPECT_TRUE(co_await Refused(w.args.SocksAddr));
    EXPECT_TRUE(co_await Refused(w.args.HttpAddr));
    // Stopping ended the dispatcher, which closed the tunnel and its proxy connection.
    co_await Settle();
    EXPECT_TRUE(w.proxies->clientEnds["a:1"]->closed);
    co_await w.Stop();
  });
}

TEST(Backend, ABusyHttpPortFailsTheStartAndClosesTheSocksListenerAgain) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    BackendWorld w(ex);
    auto busy = TcpListener::Listen(ex, "127.0.0.1:0");
    CO_ASSERT_TRUE(busy);
    w.args.HttpAddr = (*busy)->LocalAddr().String();
    co_await w.Watch();

    auto started = co_await w.backend->Start(w.args);
    EXPECT_FALSE(started);
    CO_ASSERT_TRUE(co_await w.Changes(2));
    const std::vector<Change> want = {{State::STOPPED, State::STARTING},
                                      {State::STARTING, State::START_FAILED}};
    EXPECT_EQ(*w.changes, want);
    EXPECT_TRUE(co_await Refused(w.args.SocksAddr));

    // A later start runs normally.
    w.control->lists["dev-ctrl"] = {List({Proxy("a:1")})};
    w.args.HttpAddr = FreeAddr(ex);
    EXPECT_TRUE(co_await w.backend->Start(w.args));
    CO_ASSERT_TRUE(co_await w.Changes(5));
    EXPECT_EQ(w.backend->state(), State::CONNECTED);
    co_await w.backend->Stop();
    (*busy)->Close();
    co_await w.Stop();
  });
}

TEST(Backend, StopWhileConnectingPublishesStoppedAndTheLateTunnelIsClosed) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    BackendWorld w(ex);
    w.control->lists["dev-ctrl"] = {List({Proxy("slow:1")})};
    w.proxies->scripts["slow:1"] = {ProxyScript::accept, 200ms};
    co_await w.Watch();

    EXPECT_TRUE(co_await w.backend->Start(w.args));
    CO_ASSERT_TRUE(co_await w.Changes(2));
    co_await w.backend->Stop();
    co_await Sleep(400ms);  // the scripted proxy answers at 200 ms
    const std::vector<Change> want = {{State::STOPPED, State::STARTING},
                                      {State::STARTING, State::CONNECTING},
                                      {State::CONNECTING, State::STOPPED}};
    EXPECT_EQ(*w.changes, want);
    EXPECT_EQ(w.backend->state(), State::STOPPED);
    CO_ASSERT_TRUE(w.proxies->clientEnds.contains("slow:1"));
    EXPECT_TRUE(w.proxies->clientEnds["slow:1"]->closed);
    co_await w.Stop();
  });
}

// A direct route through the SOCKS5 proxy at `socksAddr` to a local origin that answers
// one byte: whether the byte arrives.
awaitable<bool> DirectRouteWorks(const Executor& ex, const std::string& socksAddr) {
  auto origin = TcpListener::Listen(ex, "127.0.0.1:0");
  if (!origin) co_return false;
  TaskGroup tasks(ex);
  tasks.Spawn([o = *origin]() -> awaitable<void> {
    auto c = co_await o->Accept();
    if (!c) co_return;
    co_await (*c)->Write(asio::buffer("!", 1));
    char buf[1];
    (void)co_await (*c)->Read(asio::buffer(buf));  // until the relay closes it
    (*c)->Close();
  });
  bool ok = false;
  if (auto c = co_await mvtest::Greeted(socksAddr)) {
    const std::string req = mvtest::ConnectRequest("127.0.0.1", (*origin)->port());
    char reply[11];
    ok = co_await c->Write(asio::buffer(req)) && co_await ReadFull(*c, asio::buffer(reply)) &&
         reply[1] == 0 && reply[10] == '!';
    c->Close();
  }
  (*origin)->Close();
  co_await tasks.CancelAndWait();
  co_return ok;
}

// Whatever makes both attempts fail (proxies that do not answer, or a list with nothing
// usable in it), the local proxies keep relaying what needs no tunnel, and close tunnel
// requests at once.
TEST(Backend, TwoFailedAttemptsEndInConnectFailedWithTheListenersServingDirectRoutes) {
  struct Case {
    const char* what;
    std::optional<std::string> rawList;  // else the list of one proxy that cannot be dialled
    std::string wantLog;
  };
  const Case cases[] = {
      {"proxies down", std::nullopt, "all attemps to connect proxy have failed"},
      {"no proxy", R"({"Proxies":[]})", "all attemps to connect proxy have failed"},
      {"no list", R"({"Proxies":null})", "all attemps to connect proxy have failed"},
      {"too deep", std::string(100000, '['), "[backend] Backend::Start fail to get data tunnel: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mvtest::Run([&](Executor ex) -> awaitable<void> {
      BackendWorld w(ex);
      w.control->lists["dev-ctrl"] = {List({Proxy("down:1")})};
      w.control->rawList = c.rawList;
      w.proxies->scripts["down:1"] = {ProxyScript::failDial, {}};
      w.args.ProxyDomains = std::make_shared<const DomainSet>(DomainSet{"listed.example"});
      co_await w.Watch();
      LogCapture log;

      EXPECT_TRUE(co_await w.backend->Start(w.args));
      CO_ASSERT_TRUE(co_await w.Changes(3));
      EXPECT_EQ(w.changes->back(), (Change{State::CONNECTING, State::CONNECT_FAILED}));
      EXPECT_EQ(ListFetches(*w.control), 2u);  // one attempt, then the one retry
      EXPECT_EQ(w.proxies->dialled.size(), c.rawList ? 0u : 2u);
      EXPECT_TRUE(log.Contains(c.wantLog));
      EXPECT_TRUE(co_await DirectRouteWorks(ex, w.args.SocksAddr));
      EXPECT_FALSE(co_await Refused(w.args.HttpAddr));
      auto t = co_await mvtest::Greeted(w.args.SocksAddr);
      CO_ASSERT_TRUE(t);
      const std::string req = mvtest::ConnectRequest("listed.example", 80);
      co_await t->Write(asio::buffer(req));
      EXPECT_EQ(co_await mvtest::ReadAll(t), "");  // closed, without a reply
      // A new start takes the listeners over.
      EXPECT_TRUE(co_await w.backend->Start(w.args));
      CO_ASSERT_TRUE(co_await w.Changes(6));
      EXPECT_EQ(w.changes->back(), (Change{State::CONNECTING, State::CONNECT_FAILED}));
      co_await w.Stop();
      EXPECT_TRUE(co_await Refused(w.args.SocksAddr));
      EXPECT_TRUE(co_await Refused(w.args.HttpAddr));
    });
  }
}

TEST(Backend, ACredentialTheControlServerRejectsIsErasedAndTheDeviceRegisteredAgain) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    BackendWorld w(ex);
    RegDevice stale = Device();
    stale.DeviceId = "stale";
    stale.CtrlCookie = MakeCookie("device_c", "stale-ctrl");  // no list: the fake answers 460
    CO_ASSERT_TRUE(w.cdb.SaveDevice(stale));
    CO_ASSERT_TRUE(w.cdb.SaveUser(User()));
    w.control->lists["user-ctrl"] = {};  // the user's cookie is rejected too
    w.control->lists["dev-ctrl"] = {List({Proxy("a:1")})};
    co_await w.Watch();

    EXPECT_TRUE(co_await w.backend->Start(w.args));
    CO_ASSERT_TRUE(co_await w.Changes(3));
    EXPECT_EQ(w.backend->state(), State::CONNECTED);
    EXPECT_FALSE(w.cdb.GetUser());
    EXPECT_EQ(w.cdb.GetDeivce(), Device());  // registered anew
    co_await w.Stop();
  });
}

TEST(Backend, ABackupFirstTunnelIsReplacedByARegularOneOnce) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    BackendWorld w(ex);
    w.control->lists["dev-ctrl"] = {List({InCategory("backup:1", "paid-backup")}),
                                    List({InCategory("regular:1", "paid")})};
    co_await w.Watch();
    LogCapture log;

    EXPECT_TRUE(co_await w.backend->Start(w.args));
    CO_ASSERT_TRUE(co_await w.Changes(3));
    EXPECT_EQ(w.backend->state(), State::CONNECTED);
    for (int i = 0; i < 2000 && !log.Contains("switch tunnel"); ++i) co_await Sleep(5ms);
    EXPECT_TRUE(log.Contains("switch tunnel"));
    // The replaced tunnel had no connections, so it closed itself.
    co_await Settle();
    EXPECT_TRUE(w.proxies->clientEnds["backup:1"]->closed);
    EXPECT_FALSE(w.proxies->clientEnds["regular:1"]->closed);
    co_await w.Stop();
  });
}

TEST(Backend, AnotherBackupTunnelIsClosedAndTheFirstStays) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    BackendWorld w(ex);
    w.control->lists["dev-ctrl"] = {List({InCategory("backup:1", "free-backup")}),
                                    List({InCategory("backup:2", "free-backup")})};
    co_await w.Watch();
    LogCapture log;

    EXPECT_TRUE(co_await w.backend->Start(w.args));
    CO_ASSERT_TRUE(co_await w.Changes(3));
    for (int i = 0; i < 2000 && !log.Contains("[backend] still get backup tunnel"); ++i)
      co_await Sleep(5ms);
    EXPECT_TRUE(log.Contains("[backend] still get backup tunnel"));
    co_await Settle();
    EXPECT_TRUE(w.proxies->clientEnds["backup:2"]->closed);
    EXPECT_FALSE(w.proxies->clientEnds["backup:1"]->closed);
    EXPECT_EQ(w.proxies->dialled.size(), 2u);  // exactly one more attempt
    co_await w.Stop();
  });
}

// The service moved its proxies: the first race falls through to meek. The client races the
// other proxies again in the background, with a fresh list, until one answers; the
// dispatcher then switches, and the connection on meek finishes on it.
TEST(Backend, AMeekTunnelGivesWayToAFasterProxyAndItsConnectionsFinishOnIt) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    BackendWorld w(ex);
    w.control->lists["dev-ctrl"] = {List({Proxy("ss:old"), Meek("meek:1")}),
                                    List({Proxy("ss:new"), Meek("meek:1")})};
    w.proxies->scripts["ss:old"] = {ProxyScript::failDial};
    // Not yet listening: the tries before it answers fail and back off.
    w.proxies->scripts["ss:new"] = {ProxyScript::failDial};
    w.args.ProxyDomains = std::make_shared<const DomainSet>(DomainSet{"listed.example"});
    co_await w.Watch();
    LogCapture log;

    EXPECT_TRUE(co_await w.backend->Start(w.args));
    CO_ASSERT_TRUE(co_await w.Changes(3));
    CO_ASSERT_TRUE(w.proxies->servers.size() == 1);  // meek:1's
    auto onMeek = co_await OpenTunnelled(w, w.proxies->servers[0]);
    CO_ASSERT_TRUE(onMeek);
    CO_ASSERT_TRUE(co_await mvtest::WaitFor([&] { return log.Contains("[backend] next try for a faster tunnel"); }));

    w.proxies->scripts["ss:new"] = {ProxyScript::accept};
    CO_ASSERT_TRUE(co_await mvtest::WaitFor([&] { return log.Contains("switch tunnel"); }));
    EXPECT_GE(ListFetches(*w.control), 2u);  // the retries asked for a fresh list
    EXPECT_EQ(std::ranges::count_if(w.proxies->dialled, [](const Dialled& d) { return d.addr == "meek:1"; }),
              1);  // and raced meek no more
    CO_ASSERT_TRUE(w.proxies->servers.size() == 2);  // ss:new's

    // New connections take the faster tunnel; the one on meek goes on both ways.
    auto onFaster = co_await OpenTunnelled(w, w.proxies->servers[1]);
    CO_ASSERT_TRUE(onFaster);
    EXPECT_TRUE(co_await Carries(*onMeek->client, *onMeek->server, "upload on meek"));
    EXPECT_TRUE(co_await Carries(*onMeek->server, *onMeek->client, "download on meek"));
    EXPECT_FALSE(w.proxies->clientEnds["meek:1"]->closed);

    // Its last connection gone, the meek tunnel closes; no more tries while on the faster one.
    onMeek->client->Close();
    CO_ASSERT_TRUE(co_await mvtest::WaitFor([&] { return w.proxies->clientEnds["meek:1"]->closed; }));
    const auto dials = w.proxies->dialled.size();
    const auto fetches = ListFetches(*w.control);
    co_await Sleep(200ms);  // more than twice the longest back-off
    EXPECT_EQ(w.proxies->dialled.size(), dials);
    EXPECT_EQ(ListFetches(*w.control), fetches);
    EXPECT_FALSE(w.proxies->clientEnds["ss:new"]->closed);
    onFaster->client->Close();
    co_await w.Stop();
  });
}

// Failed tries wait twice as long each time up to the cap; Stop ends a try under way.
TEST(Backend, TriesToLeaveMeekBackOffAndEndWithTheBackend) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    BackendWorld w(ex);
    w.control->lists["dev-ctrl"] = {List({Proxy("ss:gone"), Meek("meek:1")})};
    w.proxies->scripts["ss:gone"] = {ProxyScript::failDial};
    co_await w.Watch();
    LogCapture log;

    EXPECT_TRUE(co_await w.backend->Start(w.args));
    CO_ASSERT_TRUE(co_await w.Changes(3));
    CO_ASSERT_TRUE(co_await mvtest::WaitFor([&] { return NextTries(log).size() >= 4; }));
    auto waits = NextTries(log);
    waits.resize(4);
    EXPECT_EQ(waits, (std::vector<std::string>{"20ms", "40ms", "80ms", "80ms"}));

    // A proxy that never answers: Stop cancels the race it holds and joins the task.
    w.proxies->scripts["ss:gone"] = {ProxyScript::silent};
    const auto dials = w.proxies->dialled.size();
    CO_ASSERT_TRUE(co_await mvtest::WaitFor([&] { return w.proxies->dialled.size() > dials; }));
    co_await w.backend->Stop();
    EXPECT_EQ(w.backend->state(), State::STOPPED);
    co_await Settle();
    EXPECT_TRUE(w.proxies->clientEnds["meek:1"]->closed);
    const auto tries = NextTries(log).size();
    co_await Sleep(200ms);
    EXPECT_EQ(NextTries(log).size(), tries);
    co_await w.Stop();
  });
}

// Nothing to race: a tunnel that is not meek, or a list that offers only meek.
TEST(Backend, NoTriesWithoutAFasterProxyToTry) {
  struct Case {
    std::vector<ProxyInfo> list;
    ProxyScript meek;
  };
  const std::vector<Case> cases = {
      // Shadowsocks won (meek never answers the credential).
      {{Proxy("ss:1"), Meek("meek:1")}, {ProxyScript::mute}},
      {{Meek("meek:1"), Meek("meek:2")}, {ProxyScript::accept}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list.front().Addr);
    mvtest::Run([&](Executor ex) -> awaitable<void> {
      BackendWorld w(ex);
      w.control->lists["dev-ctrl"] = {List(c.list)};
      w.proxies->scripts["meek:1"] = c.meek;
      co_await w.Watch();
      LogCapture log;
      EXPECT_TRUE(co_await w.backend->Start(w.args));
      CO_ASSERT_TRUE(co_await w.Changes(3));
      co_await Sleep(200ms);  // many times the first wait
      EXPECT_EQ(w.proxies->dialled.size(), 2u);
      EXPECT_EQ(ListFetches(*w.control), 1u);
      EXPECT_FALSE(log.Contains("faster tunnel"));
      co_await w.Stop();
    });
  }
}

// A tunnelled client is answered without waiting for the proxy's reply, and its first bytes
// reach the proxy behind the request while that reply is still to come; a refusal that comes
// later closes the client and is logged.
TEST(Backend, ATunnelledClientIsAnsweredAtOnceAndALaterRefusalClosesIt) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    BackendWorld w(ex);
    w.control->lists["dev-ctrl"] = {List({Proxy("a:1")})};
    w.args.ProxyDomains = std::make_shared<const DomainSet>(DomainSet{"listed.example"});
    co_await w.Watch();
    LogCapture log;
    EXPECT_TRUE(co_await w.backend->Start(w.args));
    CO_ASSERT_TRUE(co_await w.Changes(3));
    CO_ASSERT_TRUE(w.proxies->servers.size() == 1);

    auto c = co_await mvtest::Greeted(w.args.SocksAddr);
    CO_ASSERT_TRUE(c);
    const std::string req = mvtest::ConnectRequest("www.listed.example", 443);
    co_await c->Write(asio::buffer(req));
    c->SetReadDeadline(DeadlineIn(5s));
    std::string answer(10, '\0');
    CO_ASSERT_TRUE(co_await ReadFull(*c, asio::buffer(answer)));
    EXPECT_EQ(answer, std::string("\x05\x00\x00\x01\0\0\0\0\0\0", 10));
    co_await c->Write(asio::buffer("GET /", 5));

    auto stream = co_await AcceptWithin(w.proxies->servers[0], 2s);
    CO_ASSERT_TRUE(stream);
    auto got = co_await ReadSocksRequest(**stream);
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(got->DstHost, "www.listed.example");
    std::string first(5, '\0');
    (*stream)->SetReadDeadline(DeadlineIn(5s));
    CO_ASSERT_TRUE(co_await ReadFull(**stream, asio::buffer(first)));
    EXPECT_EQ(first, "GET /");

    const SocksReply refused{kSocksRepConnectionRefused, kSocksAtypIPv4, "0.0.0.0", 0};
    CO_ASSERT_TRUE(co_await WriteSocksReply(**stream, refused));
    EXPECT_EQ(co_await mvtest::ReadAll(c), "");
    EXPECT_TRUE(log.Contains("remote proxy refused www.listed.example:443: reply 5"));
    co_await w.Stop();
  });
}

// Tunnel requests that arrive while the first tunnel is still being sought wait for it.
TEST(Backend, TunnelRequestsWhileConnectingAreServedOnceConnected) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    BackendWorld w(ex);
    w.control->lists["dev-ctrl"] = {List({Proxy("slow:1")})};
    w.proxies->scripts["slow:1"] = {ProxyScript::accept, 100ms};
    w.args.ProxyDomains = std::make_shared<const DomainSet>(DomainSet{"listed.example"});
    EXPECT_TRUE(co_await w.backend->Start(w.args));

    auto c = co_await mvtest::Greeted(w.args.SocksAddr);
    CO_ASSERT_TRUE(c);
    const std::string req = mvtest::ConnectRequest("www.listed.example", 443);
    co_await c->Write(asio::buffer(req));
    EXPECT_EQ(w.backend->state(), State::CONNECTING);
    for (int i = 0; i < 2000 && w.proxies->servers.empty(); ++i) co_await Sleep(5ms);
    CO_ASSERT_TRUE(w.proxies->servers.size() == 1);
    // The request travels through the tunnel as the stream's first bytes.
    auto stream = co_await AcceptWithin(w.proxies->servers[0], 2s);
    CO_ASSERT_TRUE(stream);
    auto got = co_await ReadSocksRequest(**stream);
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(got->DstHost, "www.listed.example");
    EXPECT_EQ(got->DstPort, 443);
    c->Close();
    co_await w.Stop();
  });
}

TEST(Backend, TunnelRequestsWhileConnectingAreClosedWhenNoTunnelComes) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    BackendWorld w(ex);
    w.control->lists["dev-ctrl"] = {List({Proxy("down:1")})};
    w.proxies->scripts["down:1"] = {ProxyScript::failDial, 500ms};
    w.args.ProxyDomains = std::make_shared<const DomainSet>(DomainSet{"listed.example"});
    co_await w.Watch();
    EXPECT_TRUE(co_await w.backend->Start(w.args));

    auto c = co_await mvtest::Greeted(w.args.SocksAddr);
    CO_ASSERT_TRUE(c);
    const std::string req = mvtest::ConnectRequest("listed.example", 80);
    co_await c->Write(asio::buffer(req));
    EXPECT_EQ(co_await mvtest::ReadAll(c), "");  // closed, without a reply
    CO_ASSERT_TRUE(co_await w.Changes(3));
    EXPECT_EQ(w.changes->back(), (Change{State::CONNECTING, State::CONNECT_FAILED}));
    co_await w.Stop();
  });
}

TEST(Backend, ProxyAllChangesOnlyARunningBackend) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    BackendWorld w(ex);
    w.control->lists["dev-ctrl"] = {List({Proxy("a:1")})};
    LogCapture log;
    co_await w.backend->SetProxyAll(true);
    EXPECT_FALSE(log.Contains("proxyall change"));
    EXPECT_FALSE(w.cdb.GetProxyAll());

    co_await w.Watch();
    EXPECT_TRUE(co_await w.backend->Start(w.args));
    CO_ASSERT_TRUE(co_await w.Changes(3));
    co_await w.backend->SetProxyAll(true);
    EXPECT_TRUE(log.Contains("[backend] proxyall change: true"));

    // The next request for a name on no list goes through the tunnel.
    auto c = co_await mvtest::Greeted(w.args.SocksAddr);
    CO_ASSERT_TRUE(c);
    const std::string req = mvtest::ConnectRequest("unlisted.example", 80);
    co_await c->Write(asio::buffer(req));
    CO_ASSERT_TRUE(w.proxies->servers.size() == 1);
    auto stream = co_await AcceptWithin(w.proxies->servers[0], 2s);
    CO_ASSERT_TRUE(stream);
    auto got = co_await ReadSocksRequest(**stream);
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(got->DstHost, "unlisted.example");
    c->Close();
    co_await w.Stop();
  });
}

// The status snapshot follows the backend's life: the state, the dispatcher's tunnel with its
// open streams, the connections counted each way while they are served, and what stays
// readable after a stop.
TEST(Backend, StatusFollowsTheStateTheTunnelAndTheConnectionsEachWay) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    BackendWorld w(ex);
    w.control->lists["dev-ctrl"] = {List({Proxy("a:1")})};
    w.args.ProxyDomains = std::make_shared<const DomainSet>(DomainSet{"listed.example"});
    co_await w.Watch();
    auto s = w.backend->status();
    EXPECT_EQ(s.state, State::STOPPED);
    EXPECT_FALSE(s.tunnel);
    EXPECT_FALSE(s.lastRace);

    const auto started = std::chrono::system_clock::now();
    EXPECT_TRUE(co_await w.backend->Start(w.args));
    CO_ASSERT_TRUE(co_await w.Changes(3));
    // The dispatcher takes the first tunnel on a task of its own, just after the state
    // changed.
    for (int i = 0; i < 2000 && !w.backend->status().tunnel; ++i) co_await Sleep(5ms);
    s = w.backend->status();
    EXPECT_EQ(s.state, State::CONNECTED);
    EXPECT_GE(s.stateSince, started);
    CO_ASSERT_TRUE(s.tunnel);
    EXPECT_EQ(s.tunnel->proxy.Addr, "a:1");
    EXPECT_EQ(s.tunnel->proxy.Arg, "");
    EXPECT_EQ(s.tunnel->connections, 0);

    // A destination for the direct connection, which answers one byte and stays open.
    auto origin = TcpListener::Listen(ex, "127.0.0.1:0");
    CO_ASSERT_TRUE(origin);
    TaskGroup tasks(ex);
    tasks.Spawn([o = *origin]() -> awaitable<void> {
      auto c = co_await o->Accept();
      if (!c) co_return;
      co_await (*c)->Write(asio::buffer("!", 1));
      char buf[1];
      (void)co_await (*c)->Read(asio::buffer(buf));  // until the relay closes it
      (*c)->Close();
    });
    const std::string originAddr = (*origin)->LocalAddr().String();
    const auto port = static_cast<std::uint16_t>(std::stoi(originAddr.substr(originAddr.rfind(':') + 1)));

    auto direct = co_await mvtest::Greeted(w.args.SocksAddr);
    CO_ASSERT_TRUE(direct);
    const std::string directReq = mvtest::ConnectRequest("127.0.0.1", port);
    co_await direct->Write(asio::buffer(directReq));
    char reply[11];
    CO_ASSERT_TRUE(co_await ReadFull(*direct, asio::buffer(reply)));  // reply, then the origin's byte
    EXPECT_EQ(reply[10], '!');

    auto tunnelled = co_await mvtest::Greeted(w.args.SocksAddr);
    CO_ASSERT_TRUE(tunnelled);
    const std::string tunnelReq = mvtest::ConnectRequest("www.listed.example", 80);
    co_await tunnelled->Write(asio::buffer(tunnelReq));
    CO_ASSERT_TRUE(w.proxies->servers.size() == 1);
    auto stream = co_await AcceptWithin(w.proxies->servers[0], 2s);
    CO_ASSERT_TRUE(stream);

    const auto streamCounted = [&w] {
      auto now = w.backend->status();
      return now.tunnel && now.tunnel->connections == 1;
    };
    for (int i = 0; i < 2000 && !streamCounted(); ++i) co_await Sleep(5ms);
    s = w.backend->status();
    EXPECT_EQ(s.tunnelled.total, 1u);
    EXPECT_EQ(s.tunnelled.open, 1u);
    EXPECT_EQ(s.direct.total, 1u);
    EXPECT_EQ(s.direct.open, 1u);
    CO_ASSERT_TRUE(s.tunnel);
    EXPECT_EQ(s.tunnel->connections, 1);

    // Once both clients have gone, nothing is open and the totals stay.
    direct->Close();
    tunnelled->Close();
    const auto served = [&w] {
      auto now = w.backend->status();
      return now.tunnelled.open == 0 && now.direct.open == 0 && now.tunnel && now.tunnel->connections == 0;
    };
    for (int i = 0; i < 2000 && !served(); ++i) co_await Sleep(5ms);
    s = w.backend->status();
    EXPECT_EQ(s.tunnelled.open, 0u);
    EXPECT_EQ(s.direct.open, 0u);
    EXPECT_EQ(s.tunnelled.total, 1u);
    EXPECT_EQ(s.direct.total, 1u);
    CO_ASSERT_TRUE(s.tunnel);
    EXPECT_EQ(s.tunnel->connections, 0);

    // Stopped: no tunnel; the last race and the totals stay to be read.
    co_await w.backend->Stop();
    s = w.backend->status();
    EXPECT_EQ(s.state, State::STOPPED);
    EXPECT_FALSE(s.tunnel);
    CO_ASSERT_TRUE(s.lastRace && s.lastRace->attempts.size() == 1);
    EXPECT_EQ(s.lastRace->attempts[0].result, ProxyConnResult::tunestd);
    EXPECT_EQ(s.tunnelled.total, 1u);
    EXPECT_EQ(s.direct.total, 1u);
    (*origin)->Close();
    co_await tasks.CancelAndWait();
    co_await w.Stop();
  });
}

}  // namespace
}  // namespace mv

namespace mv {
namespace {

TEST(RetryDelay, DoublesFromTheFirstWaitUpToTheLongest) {
  const RetrySchedule schedule{5s, 300s};
  const std::pair<int, Duration> cases[] = {
      {1, 5s}, {2, 10s}, {3, 20s}, {4, 40s}, {5, 80s}, {6, 160s}, {7, 300s}, {8, 300s}, {1000, 300s}};
  for (const auto& [failures, wait] : cases) EXPECT_EQ(RetryDelay(schedule, failures), wait) << failures;
  // A longest wait below the first one bounds that too.
  EXPECT_EQ(RetryDelay({5s, 2s}, 1), 2s);
}

// The service unreachable at start: the backend tries again by itself, waiting longer after
// each failure, shows why it fails, and connects at the first try after the service is back.
TEST(Backend, AFailedConnectIsTriedAgainWithLongerWaitsUntilItConnects) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    BackendWorld w(ex, {20ms, 80ms});
    w.control->listStatus = 503;  // no list for the device: the control server fails
    co_await w.Watch();
    LogCapture log;

    EXPECT_TRUE(co_await w.backend->Start(w.args));
    CO_ASSERT_TRUE(co_await mvtest::WaitFor([&] { return RetryWaits(log).size() >= 4; }));
    auto waits = RetryWaits(log);
    waits.resize(4);
    EXPECT_EQ(waits, (std::vector<std::string>{"20ms", "40ms", "80ms", "80ms"}));
    const auto failed = w.backend->status();
    CO_ASSERT_TRUE(failed.lastFailure);
    EXPECT_EQ(failed.lastFailure->step, FailedStep::control);
    EXPECT_TRUE(log.Contains("[backend] Backend::Start fail to get data tunnel: " + failed.lastFailure->error));
    // Each try opens the listeners anew and closes them when it fails.
    const std::vector<Change> cycle = {{State::CONNECTING, State::CONNECT_FAILED},
                                       {State::CONNECT_FAILED, State::STARTING},
                                       {State::STARTING, State::CONNECTING}};
    CO_ASSERT_TRUE(w.changes->size() >= 5u);
    EXPECT_EQ(std::vector<Change>(w.changes->begin() + 2, w.changes->begin() + 5), cycle);

    w.control->lists["dev-ctrl"] = {List({Proxy("a:1")})};
    CO_ASSERT_TRUE(co_await mvtest::WaitFor([&] { return w.backend->state() == State::CONNECTED; }));
    EXPECT_FALSE(co_await Refused(w.args.SocksAddr));
    EXPECT_FALSE(w.backend->status().nextTry);
    // The reason stays readable after the connect, with its time.
    EXPECT_TRUE(w.backend->status().lastFailure);
    co_await w.Stop();
  });
}

// Proxies that do not answer fail a later step than the control server's list.
TEST(Backend, AFailedRaceIsShownAsTheProxiesStepWithItsError) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    BackendWorld w(ex, {10min, 10min});
    w.control->lists["dev-ctrl"] = {List({Proxy("down:1")})};
    w.proxies->scripts["down:1"] = {ProxyScript::failDial, {}};
    co_await w.Watch();
    EXPECT_TRUE(co_await w.backend->Start(w.args));
    CO_ASSERT_TRUE(co_await w.Changes(3));
    const auto st = w.backend->status();
    CO_ASSERT_TRUE(st.lastFailure);
    EXPECT_EQ(st.lastFailure->step, FailedStep::proxies);
    EXPECT_EQ(st.lastFailure->error, "all attemps to connect proxy have failed");
    CO_ASSERT_TRUE(st.nextTry);
    EXPECT_GT(*st.nextTry, std::chrono::system_clock::now() + 9min);
    co_await w.Stop();
  });
}

// A user's Connect, or a change of the network, does not wait for the next try; the waits
// then begin again from the first.
TEST(Backend, ConnectOrANetworkChangeTriesAtOnceAndTheWaitsBeginAgain) {
  for (bool byConnect : {true, false}) {
    SCOPED_TRACE(byConnect ? "Connect" : "network change");
    mvtest::Run([&](Executor ex) -> awaitable<void> {
      BackendWorld w(ex, {20ms, 10min});
      w.control->listStatus = 503;
      co_await w.Watch();
      LogCapture log;
      EXPECT_TRUE(co_await w.backend->Start(w.args));
      // 20 ms, 40 ms, 80 ms, 160 ms, ...: the run waits after its fourth failure.
      CO_ASSERT_TRUE(co_await mvtest::WaitFor([&] { return RetryWaits(log).size() >= 4; }));
      CO_ASSERT_TRUE(co_await mvtest::WaitFor([&] { return w.backend->state() == State::CONNECT_FAILED; }));
      const auto before = RetryWaits(log).size();
      EXPECT_NE(RetryWaits(log).back(), "20ms");
      if (byConnect) {
        EXPECT_TRUE(co_await w.backend->Start(w.args));
      } else {
        w.backend->RetryNow();
      }
      CO_ASSERT_TRUE(co_await mvtest::WaitFor([&] { return RetryWaits(log).size() > before; }));
      EXPECT_EQ(RetryWaits(log)[before], "20ms");
      // And once the service answers, the next try connects.
      w.control->lists["dev-ctrl"] = {List({Proxy("a:1")})};
      CO_ASSERT_TRUE(co_await mvtest::WaitFor([&] { return w.backend->state() == State::CONNECTED; }));
      co_await w.Stop();
    });
  }
}

// Stop ends a run that waits to try again: no try comes after it.
TEST(Backend, StopEndsTheTriesAgain) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    BackendWorld w(ex, {20ms, 20ms});
    w.control->listStatus = 503;
    co_await w.Watch();
    LogCapture log;
    EXPECT_TRUE(co_await w.backend->Start(w.args));
    CO_ASSERT_TRUE(co_await mvtest::WaitFor([&] { return RetryWaits(log).size() >= 2; }));
    co_await w.backend->Stop();
    EXPECT_EQ(w.backend->state(), State::STOPPED);
    const auto fetches = ListFetches(*w.control);
    co_await Sleep(200ms);  // ten times the wait
    EXPECT_EQ(ListFetches(*w.control), fetches);
    EXPECT_EQ(w.backend->state(), State::STOPPED);
    EXPECT_FALSE(w.backend->status().nextTry);
    co_await w.Stop();
  });
}

}  // namespace
}  // namespace mv
