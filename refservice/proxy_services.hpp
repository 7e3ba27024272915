// The service's proxies put together: the "shadowsocks" listeners and the meek server
// behind the fronts, both running the proxy pipeline with the service's accounts and
// origin map, their entries in the proxy list, and an admin view of their counters.
#pragma once

#include "net/http_server.hpp"
#include "refservice/meek_server.hpp"
#include "refservice/proxy_server.hpp"
#include "refservice/service.hpp"

#include <memory>
#include <string>
#include <vector>

namespace mv::refsvc {

// The admin view's path on the meek host (loopback callers only).
inline constexpr std::string_view kProxyAdminPath = "/_admin/proxies";

struct ProxyServicesOptions {
  std::vector<ProxyListenerConfig> listeners = DefaultProxyListeners();
  // Share of meek answers marked "Connection: close".
  double meekCloseShare = 0;
  Duration meekPollWait = std::chrono::seconds(1);
  Duration relayIdle = std::chrono::seconds(300);
};

class ProxyServices : public std::enable_shared_from_this<ProxyServices> {
 public:
  // Reads proxy.crt and proxy.key of the deployment, starts the listeners, gives the meek
  // handler to the fronts, and lists every proxy (listeners, the refusing entry, then one
  // meek entry per front). Stopping the service stops them.
  static Result<std::shared_ptr<ProxyServices>> Attach(Service& svc, ProxyServicesOptions opt);

  ProxyServer& proxies() { return *proxies_; }
  MeekServer& meek() { return *meek_; }

  // The admin view at kProxyAdminPath: GET gives the counters and listeners as JSON; POST
  // with "?stop=N" or "?start=N" stops or starts listener N first; "?start=N&port=new"
  // starts it on a fresh port and lists it there.
  http::Handler AdminHandler();
  std::string StatusJson() const;

 private:
  std::shared_ptr<ProxyServer> proxies_;
  std::shared_ptr<MeekServer> meek_;
  // The proxy list: the listeners' entries as they are now, then these.
  void publishList();
  ProxyDirectory* directory_ = nullptr;
  std::vector<ProxyInfo> meekEntries_;
};

}  // namespace mv::refsvc
