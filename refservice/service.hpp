// The reference service: content-delivery fronts carrying the control API, the meek server
// slot, the update files and the payment pages, plus an origin server standing in for the
// sites users visit. Everything runs on one loop; addresses with port 0 get one from
// the system, so several services can run side by side.
#pragma once

#include "base/loop.hpp"
#include "base/task_group.hpp"
#include "net/http_router.hpp"
#include "net/http_server.hpp"
#include "net/tcp.hpp"
#include "refservice/front.hpp"
#include "refservice/origin_map.hpp"
#include "refservice/origin_server.hpp"
#include "refservice/service_core.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace mv::refsvc {

inline const std::vector<std::string> kDefaultFronts{"127.0.0.1:18443", "127.0.0.1:18444"};

struct ServiceOptions {
  std::string deploymentDir;  // front.crt, front.key, update.key, proxy.*, origin-ca.* ...
  std::string stateDir;
  std::vector<std::string> fronts;  // empty: kDefaultFronts
  std::map<std::size_t, FrontFault> frontFaults;  // by index into `fronts`
  std::vector<std::string> origins;              // "NAME=HOST:PORT" entries of the OriginMap
  std::string originListen = "127.0.0.1:18080";
  // The address the "shadowsocks" listeners bind, which the proxy list names and clients dial
  // and check the proxy certificate against; each listener's port is picked by the system.
  std::string proxyListen = "127.0.0.1";

  std::string apiHost = "api.moravel.test";
  std::string meekHost = "meek.moravel.test";
  std::string updateHost = "update.moravel.test";
  // Host of the payment provider's pages; the Alipay address points at the first front.
  std::string payHost = "localhost";
  // Where to serve the payment pages over plain HTTP as well (empty: nowhere). When set, the
  // Alipay address points here: a desktop browser reaches it without trusting the fronts' CA.
  std::string payListen;

  std::string updateFile, updateVersion, updateBase;
  // Spoils the update on offer, for tests of the client's checks (UpdateOffer::Tamper).
  std::string updateTamper;
  std::string stripeKey = "pk_test_moravel_local";
  std::string plansFile;  // JSON list of plans; empty: DefaultPlans()

  AccountOptions accounts;
  std::chrono::seconds referralBonus{std::chrono::hours(24 * 7)};
};

class Service {
 public:
  // Reads the deployment and the state, prepares the update on offer and listens on every
  // address. Nothing is served until Start.
  static Result<std::unique_ptr<Service>> Open(const Executor& ex, ServiceOptions opt);
  ~Service();

  void Start();
  // Closes the listeners and runs the stop actions; connections being served run out.
  void Stop();

  // "ready: front=127.0.0.1:18443 front=127.0.0.1:18444 origin=127.0.0.1:18080": one
  // KIND=ADDRESS entry per listener, in the order added.
  std::string ReadyLine() const;
  void AddReadyEntry(std::string kind, std::string address);
  // An action for Stop (the proxy servers close their listeners there).
  void OnStop(std::function<void()> f) { onStop_.push_back(std::move(f)); }

  // The handler for the meek host; until set, its requests get 404.
  void SetMeekHandler(http::Handler h) { routes_->meek = std::move(h); }
  ProxyDirectory& proxies() { return core_->proxies; }
  Accounts& accounts() { return *core_->accounts; }
  const OriginMap& origins() const { return origins_; }
  const ServiceOptions& options() const { return opt_; }
  const Executor& executor() const { return ex_; }

  const std::vector<std::shared_ptr<Front>>& fronts() const { return fronts_; }
  Addr originAddress() const { return origin_->address(); }
  // The built-in origin, which the proxies hand their streams to.
  const std::shared_ptr<OriginServer>& origin() const { return origin_; }
  // "https://localhost:PORT" of front `i` on a loopback or wildcard address, for clients
  // that dial it by name; "https://ADDRESS:PORT" of one bound to another address, which is
  // what a client on another host reaches.
  std::string FrontUrl(std::size_t i) const;

  Service(Executor ex, ServiceOptions opt) : ex_(std::move(ex)), opt_(std::move(opt)) {}

 private:
  Result<void> init();
  void addAdminRoutes(http::Router& api);

  Executor ex_;
  ServiceOptions opt_;
  CorePtr core_;
  std::shared_ptr<HostRoutes> routes_;
  std::vector<std::shared_ptr<Front>> fronts_;
  std::shared_ptr<OriginServer> origin_;
  std::shared_ptr<TcpListener> payListener_;  // with --pay-listen
  std::unique_ptr<TaskGroup> payTasks_;
  OriginMap origins_;
  std::vector<std::pair<std::string, std::string>> ready_;
  std::vector<std::function<void()>> onStop_;
  bool stopped_ = false;
};

// Where the admin endpoints live on the API host; fronts told to fail still serve them.
inline constexpr std::string_view kAdminPrefix = "/_admin/";

}  // namespace mv::refsvc
