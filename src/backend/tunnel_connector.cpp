#include "backend/tunnel_connector.hpp"

#include "base/chan.hpp"
#include "base/log.hpp"
#include "base/task_group.hpp"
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
  std::size_t row;  // the proxy's place in the race
};
struct tickExpired {
  std::uint64_t gen;  // only the latest tick counts: the wait starts afresh after each message
};
struct overallExpired {};
using raceMsg = std::variant<attemptDone, tickExpired, overallExpired>;

// Closes a proxy connection that nobody took over, however its task ends.
struct closeUnlessTaken {
  ConnPtr c;
  ~closeUnlessTaken() {
    if (c) c->Close();
  }
};

// What the tasks of one parallel connect share; it lives as long as any of them.
struct race {
  race(Executor ex, std::size_t n, BackEvents& events, std::shared_ptr<statusBoard> board,
       std::uint64_t number, std::shared_ptr<TaskGroup> owner)
      : tokens(ex, n),
        results(ex, 0),
        tick(ex),
        overall(ex),
        events(events),
        board(std::move(board)),
        number(number),
        owner(std::move(owner)),
        tasks(ex) {}

  // Room for one token per proxy, so putting one never waits.
  Chan<std::monostate> tokens;
  // The main routine's one inbox: attempt results (handed over one at a time) and its
  // timers. Closing it is the stop signal for attempts still to report.
  Chan<raceMsg> results;
  // One timer for the tick: every message re-arms it, which the tick's task takes as the
  // start of a new wait.
  asio::steady_timer tick;
  std::uint64_t tickGen = 0;
  asio::steady_timer overall;
  BackEvents& events;  // where attempts publish their outcomes ...
  std::shared_ptr<statusBoard> board;  // ... and where they are shown
  std::uint64_t number;  // on the board
  std::shared_ptr<TaskGroup> owner;  // the connector's: for what the connections run
  // The launcher, the attempts and the two timers' tasks; the race ends them all once it
  // is decided.
  TaskGroup tasks;
  bool stopped = false;

  void giveToken() {
    std::monostate token;
    tokens.TrySend(token);
  }
  void restartTick(Duration d) {
    ++tickGen;
    tick.expires_after(d);  // cancels the wait under way
  }
  attemptReport report(std::size_t row) const { return {events, board, number, row}; }
  void stop() {
    stopped = true;
    tokens.Close();
    results.Close();
    tick.cancel();
    overall.cancel();
  }
};

awaitable<void> attempt(std::shared_ptr<race> r, ProxyDialer dial, ProxyExtraArg extra,
                        Cookie credential, ProxyInfo proxy, std::size_t row, Duration limit) {
  r->board->attemptStarted(r->number, row);
  auto ret = co_await connectDataTunnel(r->report(row), r->owner, std::move(dial),
                                        std::move(extra), std::move(credential),
                                        std::move(proxy), limit);
  // Decided, abandoned or cancelled without us: nobody will use this connection.
  closeUnlessTaken unused{ret ? ret->c : nullptr};
  raceMsg msg(attemptDone{std::move(ret), row});
  if (co_await r->results.Send(std::move(msg))) unused.c = nullptr;
}

awaitable<void> launch(std::shared_ptr<race> r, ProxyDialer dial, ProxyExtraArg extra,
                       Cookie credential, std::vector<ProxyInfo> proxies, Duration limit) {
  for (std::size_t row = 0; row < proxies.size(); ++row) {
    auto token = co_await r->tokens.Recv();
    // Tokens queued before the stop are still handed out: the flag tells.
    if (!token || r->stopped) co_return;
    r->tasks.Spawn([=, p = proxies[row]]() {
      return attempt(r, dial, extra, credential, p, row, limit);
    });
  }
}

awaitable<void> tickTask(std::shared_ptr<race> r) {
  while (!r->stopped) {
    auto [ec] = co_await r->tick.async_wait(use_tuple);
    if (ec || r->stopped) continue;  // re-armed (or stopped): wait afresh
    const std::uint64_t gen = r->tickGen;
    raceMsg msg(tickExpired{gen});
    if (!co_await r->results.Send(std::move(msg))) co_return;
    // Taken but not yet re-armed: the expired timer would fire again at once, so it waits
    // for the main routine to re-arm it.
    if (r->tickGen == gen) r->tick.expires_at(TimePoint::max());
  }
}

awaitable<void> overallAfter(std::shared_ptr<race> r) {
  auto [ec] = co_await r->overall.async_wait(use_tuple);
  if (ec || r->stopped) co_return;
  raceMsg msg(overallExpired{});
  co_await r->results.Send(std::move(msg));
}

// The connection that won, and its row on the status board.
struct raceWinner {
  connectDataTunnelRet ret;
  std::size_t row;
};

// The race itself: the first proxy that accepts the credential, or why none did. The
// caller stops the race and joins its tasks.
awaitable<Result<raceWinner>> runRace(std::shared_ptr<race> r, const TunnelConnectorOptions& opts,
                                      ProxyExtraArg extra, Cookie credential,
                                      std::vector<ProxyInfo> proxies, Duration limit,
                                      Duration overallLimit) {
  const std::size_t n = proxies.size();
  const std::size_t firstAttempts = std::min<std::size_t>(2, n);
  for (std::size_t i = 0; i < firstAttempts; ++i) r->giveToken();
  std::size_t tokensToGive = n - firstAttempts;
  r->overall.expires_after(overallLimit);
  r->tasks.Spawn([r]() { return overallAfter(r); });
  // The attempts carry copies: they need nothing of the connector.
  r->tasks.Spawn([r, dial = opts.dial, extra, credential, proxies, limit]() {
    return launch(r, dial, extra, credential, proxies, limit);
  });
  r->restartTick(opts.tick);
  r->tasks.Spawn([r]() { return tickTask(r); });

  std::size_t failures = 0;
  // Only the caller's stop() closes the inbox.
  while (auto msg = co_await r->results.Recv()) {
    if (auto* done = std::get_if<attemptDone>(&*msg)) {
      if (done->ret) co_return raceWinner{std::move(*done->ret), done->row};
      if (tokensToGive > 0) {
        r->giveToken();
        --tokensToGive;
      }
      if (++failures == n) break;
    } else if (auto* tick = std::get_if<tickExpired>(&*msg)) {
      if (tick->gen != r->tickGen) continue;  // a wait that a later message restarted
      Log("[backend] one more token to connect proxy");
      if (tokensToGive > 0) {
        r->giveToken();
        --tokensToGive;
      }
    } else {
      co_return Fail(Error::Timeout(std::string(kAllTimeout)));
    }
    r->restartTick(opts.tick);
  }
  co_return Fail(Error::Other(std::string(kAllFailed)));
}

}  // namespace

clientTunnelConnector::clientTunnelConnector(Executor ex, BackEvents& events,
                                             std::shared_ptr<statusBoard> board,
                                             ProxyExtraArg extra, ClientStore& cdb,
                                             const CtrlArgs& ctrlArgs,
                                             TunnelConnectorOptions opts)
    : ex_(std::move(ex)),
      events_(events),
      board_(std::move(board)),
      extra_(std::move(extra)),
      cdb(cdb),
      ctrlArgs(ctrlArgs),
      opts_(std::move(opts)),
      tasks_(std::make_shared<TaskGroup>(this->ex_)) {}

void clientTunnelConnector::cleanProxyInfo() {
  cdb.CleanUserProxyInfo();
  cdb.CleanDeviceProxyInfo();
}

void clientTunnelConnector::rankProxy(std::span<ProxyInfo> proxies) { SortByType(proxies); }

bool clientTunnelConnector::offersFasterThanMeek() const {
  auto list = cdb.GetUser() ? cdb.GetUserProxyInfo() : cdb.GetDeviceProxyInfo();
  if (!list || !list->Proxies) return !list;
  return std::ranges::any_of(*list->Proxies, [](const ProxyInfo& p) { return !IsMeek(p); });
}

awaitable<Result<std::shared_ptr<dataTunnel>>> clientTunnelConnector::getDataTunnel(
    Duration budget, TunnelChoice choice) {
  Log("clientTunnelConnector::getDataTunnel");
  if (auto user = cdb.GetUser()) {
    co_return co_await getDataTunnelWithUser(std::move(*user), budget, choice);
  }
  if (auto device = cdb.GetDeivce()) {
    co_return co_await getDataTunnelWithDevice(std::move(*device), budget, choice);
  }
  auto device = co_await deviceAuth();
  if (!device) co_return Fail(device.error());
  co_return co_await getDataTunnelWithDevice(std::move(*device), budget, choice);
}

awaitable<Result<std::shared_ptr<dataTunnel>>> clientTunnelConnector::getDataTunnelWithUser(
    RegUser user, Duration budget, TunnelChoice choice) {
  Log("clientTunnelConnector::getDataTunnelWithUser");
  co_return co_await getDataTunnelWith(credentialKind::user, std::move(user.CtrlCookie),
                                       std::move(user.ProxyCookie), budget, choice);
}

awaitable<Result<std::shared_ptr<dataTunnel>>> clientTunnelConnector::getDataTunnelWithDevice(
    RegDevice device, Duration budget, TunnelChoice choice) {
  Log("clientTunnelConnector::getDataTunnelWithDevice");
  co_return co_await getDataTunnelWith(credentialKind::device, std::move(device.CtrlCookie),
                                       std::move(device.ProxyCookie), budget, choice);
}

awaitable<Result<std::shared_ptr<dataTunnel>>> clientTunnelConnector::getDataTunnelWith(
    credentialKind kind, Cookie ctrlCookie, Cookie proxyCookie, Duration budget,
    TunnelChoice choice) {
  const bool isUser = kind == credentialKind::user;
  auto stored = isUser ? cdb.GetUserProxyInfo() : cdb.GetDeviceProxyInfo();
  if (!stored) {
    auto list = co_await proxyList(std::move(ctrlCookie));
    if (!list) co_return Fail(list.error());
    co_return co_await raceList(kind, std::move(*list), std::move(proxyCookie), budget, choice);
  }
  // The stored list races at once while the fresh one is fetched: a start then waits for
  // no control request. The fresh list replaces the stored one when it comes, and is the
  // one raced when the stored one leads nowhere.
  auto fresh = refreshProxyList(std::move(ctrlCookie));
  auto tunnel = co_await connectDataTunnelParallelChosen(*stored, proxyCookie, budget, choice);
  if (tunnel) co_return tunnel;
  Log("[backend] the stored proxy list led nowhere (%s): waiting for the fresh one",
      tunnel.error());
  auto list = co_await fresh->Recv();
  if (!list || !*list) {
    // Nothing better to race: the race's outcome stands, the stored list goes (unless only
    // the choice left nothing of it), and the next call fetches anew, meeting the control
    // server's error itself.
    if (!tunnel.error().Is(ErrorKind::not_found)) {
      if (isUser) cdb.CleanUserProxyInfo();
      else cdb.CleanDeviceProxyInfo();
    }
    co_return tunnel;
  }
  co_return co_await raceList(kind, std::move(**list), std::move(proxyCookie), budget, choice);
}

std::shared_ptr<Chan<Result<ProxyList>>> clientTunnelConnector::refreshProxyList(Cookie credential) {
  auto fresh = std::make_shared<Chan<Result<ProxyList>>>(ex_, 1);
  // The connector's group owns the fetch: it may outlive the call that wanted the tunnel.
  const bool started =
      tasks_->Spawn([this, fresh, credential = std::move(credential)]() -> awaitable<void> {
        // Sent or not (a fetch the connector's stop cancels), the waiter is not left waiting.
        struct closeAtEnd {
          std::shared_ptr<Chan<Result<ProxyList>>> c;
          ~closeAtEnd() { c->Close(); }
        } end{fresh};
        auto list = co_await proxyList(credential);
        if (!list) Log("[backend] fail to refresh the proxy list: %s", list.error());
        fresh->TrySend(list);
      });
  // A stopped connector fetches nothing: whoever waits for the list hears so at once.
  if (!started) fresh->Close();
  return fresh;
}

awaitable<Result<std::shared_ptr<dataTunnel>>> clientTunnelConnector::connectDataTunnelParallelChosen(
    ProxyList list, Cookie proxyCookie, Duration budget, TunnelChoice choice) {
  std::vector<ProxyInfo> proxies;
  if (list.Proxies) proxies = std::move(*list.Proxies);
  if (choice == TunnelChoice::fasterThanMeek) {
    std::erase_if(proxies, IsMeek);
    // Nothing to race, and nothing wrong with the list: it stays.
    if (proxies.empty()) co_return Fail(Error::NotFound("no proxy but meek in the list"));
  }
  rankProxy(proxies);
  co_return co_await connectDataTunnelParallel(std::move(proxyCookie), std::move(proxies),
                                               budget, 2 * budget);
}

awaitable<Result<std::shared_ptr<dataTunnel>>> clientTunnelConnector::raceList(
    credentialKind kind, ProxyList list, Cookie proxyCookie, Duration budget,
    TunnelChoice choice) {
  auto tunnel = co_await connectDataTunnelParallelChosen(std::move(list), std::move(proxyCookie),
                                                         budget, choice);
  if (!tunnel && !tunnel.error().Is(ErrorKind::not_found)) {
    // The list led nowhere: the next call asks the server for a fresh one.
    if (kind == credentialKind::user) cdb.CleanUserProxyInfo();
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

awaitable<void> attemptReport::publish(ProxyInfo proxy, ProxyConnResult res, int latency) const {
  board->attemptResult(race, row, res, latency);
  co_await events.PublishProxyConnResult(std::move(proxy), res, latency);
}

awaitable<std::optional<connectDataTunnelRet>> connectDataTunnel(attemptReport report,
                                                                 std::shared_ptr<TaskGroup> owner,
                                                                 ProxyDialer dial,
                                                                 ProxyExtraArg extra,
                                                                 Cookie credential,
                                                                 ProxyInfo proxy, Duration limit) {
  Log("[%s] connecting", proxy.Addr);
  const auto start = Clock::now();
  auto conn = co_await dial(std::move(owner), limit, proxy, std::move(extra));
  if (!conn) {
    Log("[%s] connection failed", proxy.Addr);
    co_await report.publish(proxy, ProxyConnResult::connfail, 0);
    co_return std::nullopt;
  }
  Log("[%s] connected", proxy.Addr);
  closeUnlessTaken open{*conn};  // also when the attempt is cancelled
  auto tunnelled = co_await CreateDataTunnel(*conn, std::move(credential));
  if (!tunnelled) {
    Log("[%s] tunnel failed", proxy.Addr);
    open.c->Close();
    open.c = nullptr;
    co_await report.publish(proxy, ProxyConnResult::tunfail, 0);
    co_return std::nullopt;
  }
  Log("[%s] tunnel connected", proxy.Addr);
  closeUnlessTaken connected{*tunnelled};
  open.c = nullptr;
  const auto latency =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  co_await report.publish(proxy, ProxyConnResult::tunsucc, static_cast<int>(latency));
  connectDataTunnelRet ret;
  ret.c = std::exchange(connected.c, nullptr);
  ret.p = std::move(proxy);
  co_return ret;
}

awaitable<Result<std::shared_ptr<dataTunnel>>> clientTunnelConnector::connectDataTunnelParallel(
    Cookie credential, std::vector<ProxyInfo> proxies, Duration limit, Duration overallLimit) {
  const std::size_t n = proxies.size();
  Log("clientTunnelConnector::connectDataTunnelParallel: total %d proxies", n);
  Log("proxies: %v", showProxies(proxies));
  const std::uint64_t number = board_->beginRace(proxies);
  if (n == 0) co_return Fail(Error::Other(std::string(kAllFailed)));

  auto r = std::make_shared<race>(ex_, n, events_, board_, number, tasks_);
  Result<raceWinner> won = Fail(Error::Other(std::string(kAllFailed)));
  std::exception_ptr cancelled;
  try {
    won = co_await runRace(r, opts_, extra_, std::move(credential), std::move(proxies), limit,
                           overallLimit);
  } catch (...) {
    cancelled = std::current_exception();
  }
  // However the race ended, its attempts end now (the losers' connections closed) and are
  // joined. A race cancelled from outside clears that cancellation for the join: its
  // members are cancelled in turn and end at once.
  closeUnlessTaken winner{won ? won->ret.c : nullptr};
  r->stop();
  if (cancelled) co_await asio::this_coro::reset_cancellation_state();
  co_await r->tasks.CancelAndWait();
  if (cancelled) std::rethrow_exception(cancelled);
  if (!won) co_return Fail(won.error());

  Log("[%s] tunnel established", won->ret.p.Addr);
  co_await r->report(won->row).publish(won->ret.p, ProxyConnResult::tunestd, 0);
  winner.c = nullptr;
  co_return newDataTunnel(tasks_, std::move(won->ret.c), std::move(won->ret.p));
}

awaitable<void> clientTunnelConnector::Stop() { co_await tasks_->CancelAndWait(); }

}  // namespace mv
