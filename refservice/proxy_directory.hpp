// The proxy servers that the proxy list hands out. The proxy servers of the service fill
// it when they listen; a chooser may give each credential its own selection.
#pragma once

#include "model/records.hpp"
#include "refservice/accounts.hpp"

#include <functional>
#include <vector>

namespace mv::refsvc {

class ProxyDirectory {
 public:
  // Picks the entries for one account out of all the configured ones.
  using Chooser =
      std::function<std::vector<ProxyInfo>(const Account& account, std::int64_t creditLeft,
                                           const std::vector<ProxyInfo>& all)>;

  void SetProxies(std::vector<ProxyInfo> proxies) { proxies_ = std::move(proxies); }
  void AddProxy(ProxyInfo p) { proxies_.push_back(std::move(p)); }
  const std::vector<ProxyInfo>& proxies() const { return proxies_; }
  // Without a chooser every account gets every proxy, in the configured order.
  void SetChooser(Chooser c) { chooser_ = std::move(c); }

  std::vector<ProxyInfo> ListFor(const Account& account, std::int64_t creditLeft) const {
    return chooser_ ? chooser_(account, creditLeft, proxies_) : proxies_;
  }

 private:
  std::vector<ProxyInfo> proxies_;
  Chooser chooser_;
};

}  // namespace mv::refsvc
