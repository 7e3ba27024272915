#include "backend/tunnel_connector.hpp"

#include "base/chan.hpp"
#include "base/log.hpp"
#include "control/operations.hpp"
#include "model/backevent.hpp"
#include "proto/proxy_handshake.hpp"
#include "proto/proxy_order.hpp"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cstdint>
#include <variant>

namespace mv {

namespace {

constexpr std::string_view kAllFailed = "all attemps to connect proxy have failed";
constexpr std::string_view kAllTimeout = "all attemps to connect proxy timeout";

// The list as the log shows it: address, region, type and category of each proxy. `Arg`
// holds key material and stays out of the log.
std::string showProxies(const std::vector<ProxyInfo>& proxies) {
  std::string s = "[";
  for (std::size_t i = 0; i < proxies.size(); ++i) {
    const auto& p = proxies[i];
    if (i) s += ' ';
    s += Sprintf("{%s %s %s %s}", p.Addr, p.Region, p.Type, p.Category);
  }
  return s + "]";
}

struct attemptDone {
  std::optional<connectDataTunnelRet> ret;
};
struct tickExpired {
  std::uint64_t gen;  // only the latest tick counts: the wait starts afresh after each message
};
struct overallExpired {};
using raceMsg = std::variant<attemptDone, tickExpired, overallExpired>;

// What the tasks of one parallel connect share; it lives as long as any of them.
struct race {
  race(Executor ex, std::size_t n, BackEvents& events)
      : tokens(ex, n), results(ex, 0), overall(ex), events(events) {}

  // Room for one token per proxy, so putting one never waits.
  Chan<std::monostate> tokens;
  // The main routine's one inbox: attempt results (handed over one at a time) and its
  // timers. Closing it is the stop signal for attempts still to report.
  Chan<raceMsg> results;
  asio::steady_timer overall;
  BackEvents& events;  // where attempts publish their outcomes
  bool stopped = false;

  void giveToken() {
    std::monostate token;
    tokens.TrySend(token);
  }
  void stop() {
    stopped = true;
    tokens.Close();
    results.Close();
    overall.cancel();
  }
};

awaitable<void> attempt(std::shared_ptr<race> r, ProxyDialer dial, ProxyExtraArg extra,
                        Cookie credential, ProxyInfo proxy, Duration limit) {
  auto ret = co_await connectDataTunnel(r->events, std::move(dial), std::move(extra),
                                        std::move(credential), std::move(proxy), limit);
  ConnPtr c;
  if (ret) c = ret->c;
  raceMsg msg(attemptDone{std::move(ret)});
  const bool taken = co_await r->results.Send(std::move(msg));
  // Decided or abandoned without us: nobody will use this connection.
  if (!taken && c) c->Close();
}

awaitable<void> launch(std::shared_ptr<race> r, ProxyDialer dial, ProxyExtraArg extra,
                       Cookie credential, std::vector<ProxyInfo> proxies, Duration limit) {
  auto ex = co_await CurrentExecutor();
  for (const auto& p : proxies) {
    auto token = co_await r->tokens.Recv();
    // Tokens queued before the stop are still handed out: the flag tells.
    if (!token || r->stopped) co_return;
    Spawn(ex, attempt(r, dial, extra, credential, p, limit));
  }
}

awaitable<void> tickAfter(std::shared_ptr<race> r, Duration d, std::uint64_t gen) {
  co_await Sleep(d);
  if (r->stopped) co_return;
  raceMsg msg(tickExpired{gen});
  co_await r->results.Send(std::move(msg));
}

awaitable<void> overallAfter(std::shared_ptr<race> r) {
  auto [ec] = co_await r->overall.async_wait(use_tuple);
  if (ec || r->stopped) co_return;
  raceMsg msg(overallExpired{});
  co_await r->results.Send(std::move(msg));
}

}  // namespace

clientTunnelConnector::clientTunnelConnector(Executor ex, BackEvents& events,
                                             ProxyExtraArg extra, ClientStore& cdb,
                                             const CtrlArgs& ctrlArgs,
                                             TunnelConnectorOptions opts)
    : ex(std::move(ex)),
      events(events),
      extra(std::move(extra)),
      cdb(cdb),
      ctrlArgs(ctrlArgs),
      opts(std::move(opts)) {}

void clientTunnelConnector::cleanProxyInfo() {
  cdb.CleanUserProxyInfo();
  cdb.CleanDeviceProxyInfo();
}

void clientTunnelConnector::rankProxy(std::span<ProxyInfo> proxies) { SortByType(proxies); }

awaitable<Result<std::shared_ptr<dataTunnel>>> clientTunnelConnector::getDataTunnel(
    Duration budget) {
  Log("clientTunnelConnector::getDataTunnel");
  if (auto user = cdb.GetUser()) {
    co_return co_await getDataTunnelWithUser(std::move(*user), budget);
  }
  if (auto device = cdb.GetDeivce()) {
    co_return co_await getDataTunnelWithDevice(std::move(*device), budget);
  }
  auto device = co_await deviceAuth();
  if (!device) co_return Fail(device.error());
  co_return co_await getDataTunnelWithDevice(std::move(*device), budget);
}

awaitable<Result<std::shared_ptr<dataTunnel>>> clientTunnelConnector::getDataTunnelWithUser(
    RegUser user, Duration budget) {
  Log("clientTunnelConnector::getDataTunnelWithUser");
  co_return co_await getDataTunnelWith(credentialKind::user, std::move(user.CtrlCookie),
                                       std::move(user.ProxyCookie), budget);
}

awaitable<Result<std::shared_ptr<dataTunnel>>> clientTunnelConnector::getDataTunnelWithDevice(
    RegDevice device, Duration budget) {
  Log("clientTunnelConnector::getDataTunnelWithDevice");
  co_return co_await getDataTunnelWith(credentialKind::device, std::move(device.CtrlCookie),
                                       std::move(device.ProxyCookie), budget);
}

awaitable<Result<std::shared_ptr<dataTunnel>>> clientTunnelConnector::getDataTunnelWith(
    credentialKind kind, Cookie ctrlCookie, Cookie proxyCookie, Duration budget) {
  const bool isUser = kind == credentialKind::user;
  auto list = isUser ? cdb.GetUserProxyInfo() : cdb.GetDeviceProxyInfo();
  if (!list) {
    list = co_await proxyList(std::move(ctrlCookie));
    if (!list) co_return Fail(list.error());
  }
  std::vector<ProxyInfo> proxies;
  if (list->Proxies) proxies = std::move(*list->Proxies);
  rankProxy(proxies);
  auto tunnel = co_await connectDataTunnelParallel(std::move(proxyCookie), std::move(proxies),
                                                   budget, 2 * budget);
  if (!tunnel) {
    // The list led nowhere: the next call asks the server for a fresh one.
    if (isUser) cdb.CleanUserProxyInfo();
    else cdb.CleanDeviceProxyInfo();
  }
  co_return tunnel;
}

awaitable<Result<RegDevice>> clientTunnelConnector::deviceAuth() {
  Log("clientTunnelConnector::deviceAuth");
  auto device = co_await ctrl::DeviceAuth(ctrlArgs.AccountCtrlUrl, ctrlArgs.AccountCtrlRT);
  if (!device) co_return Fail(device.error());
  // A failed save is logged by the database; this device still serves this call.
  (void)cdb.SaveDevice(*device);
  co_return device;
}

awaitable<Result<ProxyList>> clientTunnelConnector::proxyList(Cookie credential) {
  auto list = co_await ctrl::ProxyList(ctrlArgs.ProxyCtrlUrl, ctrlArgs.ProxyCtrlRT, credential);
  if (!list) co_return Fail(list.error());
  if (credential.Type == kUserCookieType) (void)cdb.SaveUserProxyInfo(*list);
  else if (credential.Type == kDeviceCookieType) (void)cdb.SaveDeviceProxyInfo(*list);
  co_return list;
}

awaitable<std::optional<connectDataTunnelRet>> connectDataTunnel(BackEvents& events,
                                                                 ProxyDialer dial,
                                                                 ProxyExtraArg extra,
                                                                 Cookie credential,
                                                                 ProxyInfo proxy, Duration limit) {
  Log("[%s] connecting", proxy.Addr);
  const auto start = Clock::now();
  auto conn = co_await dial(limit, proxy, std::move(extra));
  if (!conn) {
    Log("[%s] connection failed", proxy.Addr);
    co_await events.PublishProxyConnResult(proxy, ProxyConnResult::connfail, 0);
    co_return std::nullopt;
  }
  Log("[%s] connected", proxy.Addr);
  auto tunnelled = co_await CreateDataTunnel(*conn, std::move(credential));
  if (!tunnelled) {
    Log("[%s] tunnel failed", proxy.Addr);
    (*conn)->Close();
    co_await events.PublishProxyConnResult(proxy, ProxyConnResult::tunfail, 0);
    co_return std::nullopt;
  }
  Log("[%s] tunnel connected", proxy.Addr);
  const auto latency =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  co_await events.PublishProxyConnResult(proxy, ProxyConnResult::tunsucc,
                                         static_cast<int>(latency));
  connectDataTunnelRet ret;
  ret.c = std::move(*tunnelled);
  ret.p = std::move(proxy);
  co_return ret;
}

awaitable<Result<std::shared_ptr<dataTunnel>>> clientTunnelConnector::connectDataTunnelParallel(
    Cookie credential, std::vector<ProxyInfo> proxies, Duration limit, Duration overallLimit) {
  const std::size_t n = proxies.size();
  Log("clientTunnelConnector::connectDataTunnelParallel: total %d proxies", n);
  Log("proxies: %v", showProxies(proxies));
  if (n == 0) co_return Fail(Error::Other(std::string(kAllFailed)));

  auto r = std::make_shared<race>(ex, n, events);
  const std::size_t firstAttempts = std::min<std::size_t>(2, n);
  for (std::size_t i = 0; i < firstAttempts; ++i) r->giveToken();
  std::size_t tokensToGive = n - firstAttempts;
  r->overall.expires_after(overallLimit);
  Spawn(ex, overallAfter(r));
  // The attempts carry copies: they may outlive this connector.
  Spawn(ex, launch(r, opts.dial, extra, credential, proxies, limit));

  std::uint64_t tickGen = 0;
  Spawn(ex, tickAfter(r, opts.tick, ++tickGen));
  std::size_t failures = 0;
  std::optional<connectDataTunnelRet> winner;
  // Only stop() closes the inbox, and every path that calls it returns.
  while (auto msg = co_await r->results.Recv()) {
    if (auto* done = std::get_if<attemptDone>(&*msg)) {
      if (done->ret) {
        winner = std::move(done->ret);
        break;
      }
      if (tokensToGive > 0) {
        r->giveToken();
        --tokensToGive;
      }
      if (++failures == n) break;
    } else if (auto* tick = std::get_if<tickExpired>(&*msg)) {
      if (tick->gen != tickGen) continue;  // a wait that a later message restarted
      Log("[backend] one more token to connect proxy");
      if (tokensToGive > 0) {
        r->giveToken();
        --tokensToGive;
      }
    } else {
      r->stop();
      co_return Fail(Error::Timeout(std::string(kAllTimeout)));
    }
    Spawn(ex, tickAfter(r, opts.tick, ++tickGen));
  }
  if (!winner) {
    r->stop();
    co_return Fail(Error::Other(std::string(kAllFailed)));
  }

  Log("[%s] tunnel established", winner->p.Addr);
  co_await events.PublishProxyConnResult(winner->p, ProxyConnResult::tunestd, 0);
  r->stop();
  co_return newDataTunnel(ex, std::move(winner->c), std::move(winner->p));
}

}  // namespace mv
