#include "backend/backend.hpp"

#include "backend/http_front.hpp"
#include "base/log.hpp"
#include "model/error_status.hpp"
#include "net/http_proxy_server.hpp"
#include "platform/network_changes.hpp"
#include "proto/pipe.hpp"
#include "proto/socks5_dialer.hpp"

#include <algorithm>

namespace mv {

namespace {
constexpr int kTunnelAttempts = 2;

// The HTTP proxy's way to the SOCKS server: one end of a byte pipe, the other served as an
// accepted connection. Refused, as a closed listener refuses, once the server has ended.
awaitable<Result<ConnPtr>> ConnectInProcess(std::weak_ptr<socks5::Server> server, Executor ex,
                                            std::string address) {
  auto [ours, theirs] = NewBytePipe(ex, kBytePipeLimit);
  auto s = server.lock();
  if (!s || !co_await s->ServeConn(theirs)) {
    ours->Close();
    co_return Fail(Error::FromCode(asio::error::connection_refused).Wrap("dial " + address + ": "));
  }
  co_return ConnPtr(ours);
}
}  // namespace

bool isBackupCategory(const std::string& category) {
  return category == "free-backup" || category == "paid-backup";
}

Backend::Backend(Executor ex, BackEvents& events, BackendOptions options)
    : ex_(ex), events_(events), opt_(std::move(options)), lock(ex), wg(ex), retryTimer_(ex) {}

// Read from the open listener, so it is empty before a start and after the servers are closed.
std::string Backend::socksListenAddr() const {
  return socksListener ? socksListener->LocalAddr().String() : std::string();
}

std::string Backend::httpListenAddr() const {
  return httpListener ? httpListener->LocalAddr().String() : std::string();
}

// Callers hold the lock. The board is updated before the event goes out, so a subscriber that
// looks at the board finds the new state.
awaitable<void> Backend::setState(State s) {
  State old = std::exchange(state_, s);
  board_->setState(s);
  co_await events_.PublishStateChange(old, s);
}

Duration RetryDelay(const RetrySchedule& schedule, int failures) {
  Duration wait = schedule.first;
  for (int i = 1; i < failures && wait < schedule.max; ++i) wait *= 2;
  return std::min(wait, schedule.max);
}

awaitable<Result<void>> Backend::Start(BackendArgs args) {
  auto guard = co_await lock.Lock();
  if (state_ == State::CONNECTING || state_ == State::CONNECTED) {
    co_return Fail(Error::Other("[backend] already started"));
  }
  co_await _stop();  // what an earlier run that failed to connect left, listeners included
  co_await setState(State::STARTING);
  cdb_ = args.Cdb;
  httpAddr_ = args.HttpAddr;
  socksAddr_ = args.SocksAddr;
  domains_ = args.ProxyDomains;
  tasks_ = std::make_unique<TaskGroup>(ex_);
  ProxyExtraArg extra{args.ProxyCaCerts, args.ProxyCaCertsBytes};
  tun = std::make_shared<clientTunnelConnector>(ex_, events_, board_, std::move(extra),
                                                *args.Cdb, std::move(args.Ctrl), opt_.connector);
  if (auto started = openListeners(); !started) {
    co_await _stop();
    co_await setState(State::START_FAILED);
    co_return started;
  }
  co_await setState(State::CONNECTING);
  std::uint64_t run = ++runs_;
  tasks_->Spawn([this, run, connector = tun]() { return connectTask(run, connector); });
  if (opt_.watchNetwork) tasks_->Spawn([this]() { return watchNetwork(); });
  co_return Result<void>{};
}

awaitable<void> Backend::watchNetwork() {
  auto changes = platform::WatchNetworkChanges(ex_);
  if (!changes) {
    Log("[backend] network changes are not watched: %s", changes.error());
    co_return;
  }
  for (;;) {
    if (auto next = co_await (*changes)->Next(); !next) {
      Log("[backend] network changes are no longer watched: %s", next.error());
      co_return;
    }
    // A change comes as a burst (a link, then its addresses, then its routes): one try, on
    // the network as it is once the burst is over.
    co_await Sleep(opt_.networkSettle);
    (*changes)->Discard();
    RetryNow();
  }
}

Result<void> Backend::openListeners() {
  auto started = startSocksProxy(socksAddr_, domains_, cdb_->GetProxyAll());
  if (started) started = startHttpProxy(httpAddr_, socksAddr_);
  return started;
}

void Backend::RetryNow() {
  networkChanged_ = true;
  retryTimer_.cancel();
}

awaitable<Result<std::shared_ptr<dataTunnel>>> Backend::tryTunnel(
    std::shared_ptr<clientTunnelConnector> connector) {
  Result<std::shared_ptr<dataTunnel>> tunnel = Fail(Error::Other("no attempt"));
  for (int attempt = 1; attempt <= kTunnelAttempts; ++attempt) {
    const auto races = board_->races();
    tunnel = co_await connector->getDataTunnel(opt_.tunnelBudget);
    if (tunnel) co_return tunnel;
    Log("[backend] Backend::Start fail to get data tunnel: %s", tunnel.error());
    // A try that began no race failed at the control server, before any proxy was tried.
    board_->recordFailure(board_->races() != races ? FailedStep::proxies : FailedStep::control,
                          tunnel.error());
    errorProcess(tunnel.error());  // always asks for one more try
  }
  co_return tunnel;
}

awaitable<bool> Backend::waitForRetry(int failures) {
  const Duration wait = RetryDelay(opt_.retry, failures);
  Log("[backend] next try to connect in %v", wait);
  board_->setNextTry(std::chrono::system_clock::now() +
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(wait));
  networkChanged_ = false;
  retryTimer_.expires_after(wait);
  (void)co_await retryTimer_.async_wait(use_tuple);
  board_->setNextTry(std::nullopt);
  if (!networkChanged_) co_return true;
  Log("[backend] the network changed: trying to connect now");
  co_return false;
}

awaitable<void> Backend::connectTask(std::uint64_t run,
                                     std::shared_ptr<clientTunnelConnector> connector) {
  // Whether a dispatcher serves the listeners yet: the first failed try starts one without a
  // tunnel, and a later try that gets one hands it over.
  bool dispatching = false;
  for (int failures = 0;;) {
    auto tunnel = co_await tryTunnel(connector);
    auto guard = co_await lock.Lock();
    if (run != runs_) {  // stopped (or started anew) meanwhile
      if (tunnel) (*tunnel)->close();
      co_return;
    }
    if (tunnel) {
      co_await setState(State::CONNECTED);
      auto first = *tunnel;
      auto handler = socksHandler;
      if (dispatching) {
        co_await handler->switchTunnel(first);
      } else {
        tasks_->Spawn([handler, first]() { return handler->run(first); });
      }
      tasks_->Spawn([this, connector, handler]() {
        return seekFasterTransport(connector, handler, opt_.tunnelBudget, opt_.fasterTransport);
      });
      if (isBackupCategory(first->proxy().Category)) {
        tasks_->Spawn([this, connector, handler]() { return getBetterTunnel(connector, handler); });
      }
      co_return;
    }
    // The local proxies stay while no tunnel can be had: what needs none is still relayed,
    // and tunnel requests are closed at once. This task stays with the run, which the next
    // Start or Stop joins, and waits to try again.
    if (!dispatching) {
      auto handler = socksHandler;
      tasks_->Spawn([handler]() { return handler->runWithoutTunnel(); });
      dispatching = true;
    }
    co_await setState(State::CONNECT_FAILED);
    guard.Unlock();
    failures = co_await waitForRetry(failures + 1) ? failures + 1 : 0;

    guard = co_await lock.Lock();
    if (run != runs_) co_return;
    co_await setState(State::STARTING);
    // The list that led nowhere may name proxies the service no longer runs.
    connector->cleanProxyInfo();
    co_await setState(State::CONNECTING);
  }
}

// Runs between attempts without the lock; it relies on Start having set cdb_ before the task was
// spawned.
bool Backend::errorProcess(const Error& err) {
  // A credential the control server no longer knows: register anew, sign the user out.
  if (auto st = ErrorStatus::Of(err); st && st->code == kStatusInvalidCookie) {
    cdb_->CleanDevice();
    cdb_->CleanUser();
  }
  return true;
}

// Makes a single try. On failure, or when the result is another backup, switchTunnel is not called
// and the handler keeps the tunnel it has.
awaitable<void> Backend::getBetterTunnel(std::shared_ptr<clientTunnelConnector> connector,
                                         std::shared_ptr<clientSocksHandler> handler) {
  connector->cleanProxyInfo();
  auto tunnel = co_await connector->getDataTunnel(opt_.tunnelBudget);
  if (!tunnel) {
    Log("[backend] fail to get better tunnel: %s", tunnel.error());
    co_return;
  }
  if (isBackupCategory((*tunnel)->proxy().Category)) {
    Log("[backend] still get backup tunnel");
    (*tunnel)->close();
    co_return;
  }
  co_await handler->switchTunnel(std::move(*tunnel));
}

Result<void> Backend::startSocksProxy(const std::string& addr,
                                      std::shared_ptr<const DomainSet> domains, bool proxyAll) {
  auto listener = TcpListener::Listen(ex_, addr);
  if (!listener) return Fail(listener.error());
  socksListener = *listener;
  socksHandler = std::make_shared<clientSocksHandler>(ex_, proxyAll, std::move(domains), tun,
                                                      board_, opt_.tunnelBudget);
  socksProxy = socks5::NewServer(ex_, addr, opt_.socksTimeout, socksHandler, nullptr, {},
                                 opt_.socksNegotiationTimeout);
  // Counted before the spawn, so closeServing cannot get past its wait before the server task has
  // run.
  wg.Add();
  tasks_->Spawn([this, server = socksProxy, l = socksListener]() -> awaitable<void> {
    Error err = co_await server->Serve(l);
    Log("[backend] error to serve SOCKS rpoxy: %s", err);
    wg.Done();
  });
  return {};
}

Result<void> Backend::startHttpProxy(const std::string& httpAddr, const std::string& socksAddr) {
  auto listener = TcpListener::Listen(ex_, httpAddr);
  if (!listener) return Fail(listener.error());
  httpListener = *listener;
  SocksDialer dialer;
  dialer.Timeout = opt_.httpSocksTimeout;
  // The SOCKS server is ours, in this process: an in-memory pipe reaches it without two
  // more sockets' system calls and copies for every byte (docs/backend.md).
  dialer.Connect = [server = std::weak_ptr(socksProxy), ex = ex_](std::string address, Duration) {
    return ConnectInProcess(server, ex, std::move(address));
  };
  SocksChainHooks hooks{HTTPSocksChain{dialer, socksAddr}};
  httpProxy = NewSocksChainProxy(std::move(hooks));
  wg.Add();
  tasks_->Spawn([this, proxy = httpProxy, l = httpListener, opt = opt_.httpServer]() -> awaitable<void> {
    auto r = co_await proxy->Serve(l, opt);
    if (!r) Log("[backend] error to serve HTTP/S proxy: %s", r.error());
    wg.Done();
  });
  return {};
}

// The exchange leaves null pointers, so a second call, such as Stop after a failed connection,
// finds nothing to close.
awaitable<void> Backend::closeServing() {
  if (auto l = std::exchange(httpListener, nullptr)) l->Close();
  if (auto l = std::exchange(socksListener, nullptr)) l->Close();
  // The servers end their connections before they return; the SOCKS server's end makes
  // the dispatcher quit.
  co_await wg.Wait();
  Log("[backend] stopped");
}

// Tasks go first because they use the connector. Both members end up null, so joining again does
// nothing.
awaitable<void> Backend::joinRun() {
  // The connection task, the dispatcher and the search for a better tunnel, wherever they
  // wait (a race, the lock), then the tunnels' tasks.
  if (auto t = std::move(tasks_)) co_await t->CancelAndWait();
  if (auto c = std::exchange(tun, nullptr)) co_await c->Stop();
}

// The serving tasks belong to the group that joinRun cancels. Cancelled first, they could miss
// wg.Done and leave closeServing waiting.
awaitable<void> Backend::_stop() {
  co_await closeServing();
  co_await joinRun();
}

awaitable<void> Backend::Stop() {
  auto guard = co_await lock.Lock();
  // Raised before the teardown, so a connection task of the ended run no longer matches.
  ++runs_;
  co_await _stop();
  co_await setState(State::STOPPED);
}

awaitable<void> Backend::SetProxyAll(bool on) {
  auto guard = co_await lock.Lock();
  // Without a listener nothing is being served, and the next Start reads the stored setting
  // anyway.
  if (!socksListener) co_return;
  Log("[backend] proxyall change: %v", on);
  socksHandler->proxyAll.store(on);
}

}  // namespace mv
