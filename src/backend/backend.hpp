// The local proxy service as a whole: the SOCKS5 listener with its request router, the HTTP
// proxy in front of it, and the task that gets the first data tunnel. Every change of state
// is published as a STATE_CHANGE event. One Backend lives for the process and is started and
// stopped many times; each start builds fresh listeners, a fresh router and a fresh tunnel
// connector. Loop thread only.
#pragma once

#include "backend/faster_transport.hpp"
#include "backend/socks_handle.hpp"
#include "backend/status_board.hpp"
#include "backend/tunnel_connector.hpp"
#include "base/sync.hpp"
#include "base/task_group.hpp"
#include "control/ctrl_args.hpp"
#include "model/backevent.hpp"
#include "model/client_store.hpp"
#include "model/proxy_domains.hpp"
#include "model/state.hpp"
#include "net/http_server.hpp"
#include "net/tcp.hpp"
#include "net/tls.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace mv {

namespace http {
class ProxyServer;
}

// The arguments of every start, built once at start-up.
struct BackendArgs {
  std::string HttpAddr;   // listen address of the HTTP proxy
  std::string SocksAddr;  // listen address of the SOCKS5 proxy, which the HTTP proxy dials
  ClientStore* Cdb = nullptr;
  TlsContext ProxyCaCerts;        // roots of the proxy servers' certificates ...
  std::string ProxyCaCertsBytes;  // ... and the same as PEM text
  CtrlArgs Ctrl;
  std::shared_ptr<const DomainSet> ProxyDomains;  // null: no name is listed
};

// The waits between the tries to connect after one failed: `first` after the first failure,
// doubling after each further one, never more than `max`.
struct RetrySchedule {
  Duration first = std::chrono::seconds(5);
  Duration max = std::chrono::minutes(5);
};

// The wait after `failures` (1 or more) failed tries in a row.
Duration RetryDelay(const RetrySchedule& schedule, int failures);

// Time limits, as parameters so that tests run them in milliseconds.
struct BackendOptions {
  Duration tunnelBudget = std::chrono::seconds(300);  // every getDataTunnel call
  Duration socksTimeout = std::chrono::seconds(300);  // local SOCKS connections
  Duration httpSocksTimeout = std::chrono::seconds(300);  // the HTTP proxy's SOCKS dialer
  // Greeting and request of a local SOCKS connection, together.
  Duration socksNegotiationTimeout = socks5::kNegotiationTimeout;
  // The HTTP proxy's limits on request heads and idle kept connections.
  http::ServerOptions httpServer;
  TunnelConnectorOptions connector;
  FasterTransportOptions fasterTransport;  // the tries to leave meek
  RetrySchedule retry;  // the tries to connect again after CONNECT_FAILED
  // Whether a change of the machine's network starts the next try at once (RetryNow), and
  // how long a burst of changes is let settle first.
  bool watchNetwork = true;
  Duration networkSettle = std::chrono::seconds(1);
};

class Backend {
 public:
  // `events` carries every state change; it must outlive the backend and its tasks.
  Backend(Executor ex, BackEvents& events, BackendOptions options = {});

  // Opens both listeners and starts getting the first tunnel; returns before that is known
  // (the outcome arrives as STATE_CHANGE). "[backend] already started" while CONNECTING or
  // CONNECTED; a listener's error (START_FAILED) otherwise. A run that fails to connect
  // (CONNECT_FAILED) tries again by itself after the waits of `BackendOptions::retry`,
  // opening the listeners anew each time, until a try connects or Stop or Start ends it; a
  // Start from CONNECT_FAILED tries at once, with the waits from the first again.
  awaitable<Result<void>> Start(BackendArgs args);
  // The network changed: a run waiting to try connecting again tries now, and its waits
  // begin again from the first. Otherwise nothing.
  void RetryNow();
  // A request to the service failed outside the backend (a page's query): the status
  // shows it as the last failure.
  void RecordFailure(FailedStep step, const Error& err) { board_->recordFailure(step, err); }
  // Allowed in any state; closes the listeners and ends the tunnels. Returns once every task
  // the backend started has ended; the backend must be stopped before it is destroyed.
  awaitable<void> Stop();
  // For the running backend only; the next Start reads the stored switch.
  awaitable<void> SetProxyAll(bool on);

  State state() const { return state_; }
  // What it is doing now: state, current tunnel, last race, connections routed each way
  // since the backend was made. Loop thread.
  backendStatus status() const { return board_->snapshot(); }
  // While running: the listeners' bound addresses.
  std::string socksListenAddr() const;
  std::string httpListenAddr() const;

 private:
  awaitable<void> setState(State s);
  Result<void> startSocksProxy(const std::string& addr, std::shared_ptr<const DomainSet> domains,
                               bool proxyAll);
  Result<void> startHttpProxy(const std::string& httpAddr, const std::string& socksAddr);
  awaitable<void> closeServing();
  awaitable<void> joinRun();
  awaitable<void> _stop();
  bool errorProcess(const Error& err);
  // Both listeners, with the stored proxy-all switch; a listener's error otherwise.
  Result<void> openListeners();
  // The two attempts of one try at the first tunnel; a failure goes on the board.
  awaitable<Result<std::shared_ptr<dataTunnel>>> tryTunnel(std::shared_ptr<clientTunnelConnector> connector);
  // Waits for the next try after `failures` failed ones; false when the network changed
  // meanwhile (the waits begin again).
  awaitable<bool> waitForRetry(int failures);
  awaitable<void> connectTask(std::uint64_t run, std::shared_ptr<clientTunnelConnector> connector);
  // For one run: RetryNow at every change of the network.
  awaitable<void> watchNetwork();
  awaitable<void> getBetterTunnel(std::shared_ptr<clientTunnelConnector> connector,
                                  std::shared_ptr<clientSocksHandler> handler);

  Executor ex_;
  BackEvents& events_;
  BackendOptions opt_;
  AsyncMutex lock;
  WaitGroup wg;  // the two serving tasks
  // The tasks of one start: the serving tasks, the connection task, the dispatcher, the
  // search for a better tunnel and the one for a faster transport than meek. Made by Start, joined by the next Start or Stop.
  std::unique_ptr<TaskGroup> tasks_;
  State state_ = State::STOPPED;
  // Counts starts and stops, so that a connection task can tell that a Stop (or another
  // Start) came after the Start that created it.
  std::uint64_t runs_ = 0;
  // Outlives every start: the last race and the counts stay readable after a stop.
  std::shared_ptr<statusBoard> board_ = std::make_shared<statusBoard>();
  ClientStore* cdb_ = nullptr;
  // The listen addresses and the domain set of the current start, for the tries again.
  std::string httpAddr_, socksAddr_;
  std::shared_ptr<const DomainSet> domains_;
  // What a run waiting to try again waits on; RetryNow cancels it and sets `networkChanged_`.
  asio::steady_timer retryTimer_;
  bool networkChanged_ = false;
  std::shared_ptr<TcpListener> httpListener;
  std::shared_ptr<http::ProxyServer> httpProxy;
  std::shared_ptr<TcpListener> socksListener;
  std::shared_ptr<socks5::Server> socksProxy;
  std::shared_ptr<clientSocksHandler> socksHandler;
  std::shared_ptr<clientTunnelConnector> tun;
};

// Proxy categories that a regular proxy should replace.
bool isBackupCategory(const std::string& category);

}  // namespace mv
