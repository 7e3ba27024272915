// The tunnel connector: turns a request for a tunnel into an established data tunnel. It
// picks the credential (the signed-in user's, else the device's, registering the device
// when there is none), takes the proxy list for it (the one stored in the client database,
// raced while a fresh one is fetched, which replaces it; else the control server's), puts Shadowsocks proxies before meek ones and races them with a
// growing number of simultaneous attempts; the first proxy that accepts the credential
// wins, and the other attempts are cancelled at once. Every attempt's outcome is published
// as a PROXY_CONNRESULT event and written on the backend's status board, where the last
// race's table shows it. Loop thread only.
#pragma once

#include "backend/data_tunnel.hpp"
#include "backend/status_board.hpp"
#include "base/chan.hpp"
#include "base/task_group.hpp"
#include "control/ctrl_args.hpp"
#include "model/backevent.hpp"
#include "model/client_store.hpp"
#include "model/records.hpp"
#include "proto/proxy_args.hpp"
#include "proto/proxy_connect.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace mv {

// Opens the transport to one proxy within `limit`, ready for the credential exchange. Tasks
// the transport needs (meek's) run in `owner`, the connector's group, since the connection
// may outlive the race that made it.
using ProxyDialer = std::function<awaitable<Result<ConnPtr>>(
    std::shared_ptr<TaskGroup> owner, Duration limit, ProxyInfo proxy, ProxyExtraArg extra)>;

struct TunnelConnectorOptions {
  // One more attempt is released after this long without a result.
  Duration tick = std::chrono::milliseconds(500);
  ProxyDialer dial = ConnectProxy;
};

// Which proxies of the list a request for a tunnel may race.
enum class TunnelChoice {
  any,
  // Every proxy but the meek ones: the search for a way off the slow transport. A list with
  // nothing else answers a not_found error at once and stays cached.
  fasterThanMeek,
};

// One proxy connection past the credential exchange.
struct connectDataTunnelRet {
  ConnPtr c;
  ProxyInfo p;
};

class clientTunnelConnector {
 public:
  using Options = TunnelConnectorOptions;

  // `events` and `cdb` must outlive the connector. The control arguments are copied (a few
  // URLs and shared round trippers), so a caller may pass a temporary. A race's attempts keep
  // copies of what they use and end with the race. Stop before the connector goes.
  clientTunnelConnector(Executor ex, BackEvents& events, std::shared_ptr<statusBoard> board,
                        ProxyExtraArg extra, ClientStore& cdb, const CtrlArgs& ctrlArgs,
                        TunnelConnectorOptions opts = {});

  // A tunnel for the current credential; each attempt gets `budget`, the whole race twice
  // as long. Cancelling the caller ends the race and its attempts before this returns.
  awaitable<Result<std::shared_ptr<dataTunnel>>> getDataTunnel(
      Duration budget, TunnelChoice choice = TunnelChoice::any);
  // Erases both cached proxy lists.
  void cleanProxyInfo();
  // Whether the cached list of the current credential names a proxy that is not meek; true
  // when nothing is cached, since a fresh list may.
  bool offersFasterThanMeek() const;
  // Cancels and joins the tasks of the tunnels it made; their multiplexers close. A race
  // under way belongs to the caller of getDataTunnel, whose cancellation ends it.
  awaitable<void> Stop();

  // Non-meek proxies first, each group in the server's order.
  static void rankProxy(std::span<ProxyInfo> proxies);

 private:
  awaitable<Result<std::shared_ptr<dataTunnel>>> getDataTunnelWithUser(RegUser user,
                                                                       Duration budget,
                                                                       TunnelChoice choice);
  awaitable<Result<std::shared_ptr<dataTunnel>>> getDataTunnelWithDevice(RegDevice device,
                                                                         Duration budget,
                                                                         TunnelChoice choice);
  enum class credentialKind { user, device };
  // The common steps of the two above on the credentials of one kind.
  awaitable<Result<std::shared_ptr<dataTunnel>>> getDataTunnelWith(credentialKind kind,
                                                                   Cookie ctrlCookie,
                                                                   Cookie proxyCookie,
                                                                   Duration budget,
                                                                   TunnelChoice choice);
  // Races `list` (or its proxies but the meek ones) for the proxy credential.
  awaitable<Result<std::shared_ptr<dataTunnel>>> connectDataTunnelParallelChosen(
      ProxyList list, Cookie proxyCookie, Duration budget, TunnelChoice choice);
  // The same, erasing the stored list of `kind` when the race fails.
  awaitable<Result<std::shared_ptr<dataTunnel>>> raceList(credentialKind kind, ProxyList list,
                                                          Cookie proxyCookie, Duration budget,
                                                          TunnelChoice choice);
  // Fetches (and stores) a fresh list in the connector's group; its outcome is sent once.
  std::shared_ptr<Chan<Result<ProxyList>>> refreshProxyList(Cookie credential);
  awaitable<Result<RegDevice>> deviceAuth();
  awaitable<Result<ProxyList>> proxyList(Cookie credential);
  awaitable<Result<std::shared_ptr<dataTunnel>>> connectDataTunnelParallel(
      Cookie credential, std::vector<ProxyInfo> proxies, Duration limit, Duration overallLimit);

  Executor ex_;
  BackEvents& events_;
  std::shared_ptr<statusBoard> board_;
  ProxyExtraArg extra_;  // proxyCaCerts and proxyCaCertsBytes
  ClientStore& cdb;
  CtrlArgs ctrlArgs;
  TunnelConnectorOptions opts_;
  std::shared_ptr<TaskGroup> tasks_;  // the tunnels' tasks (shared with the tunnels)
};

// Where one attempt tells its outcome: the backend's event bus, and its row of the race on
// the status board.
struct attemptReport {
  BackEvents& events;
  std::shared_ptr<statusBoard> board;
  std::uint64_t race = 0;
  std::size_t row = 0;

  awaitable<void> publish(ProxyInfo proxy, ProxyConnResult res, int latency) const;
};

// One attempt on one proxy: transport, then credential. Reports its outcome through
// `report`; on failure the connection (if any) is closed and nothing is returned. Takes
// everything by value, so it may outlive whoever started it (but not the bus).
awaitable<std::optional<connectDataTunnelRet>> connectDataTunnel(attemptReport report,
                                                                 std::shared_ptr<TaskGroup> owner,
                                                                 ProxyDialer dial,
                                                                 ProxyExtraArg extra,
                                                                 Cookie credential,
                                                                 ProxyInfo proxy, Duration limit);

}  // namespace mv
