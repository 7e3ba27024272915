#include "proto/proxy_order.hpp"

#include <algorithm>

namespace mv {

void SortByType(std::span<ProxyInfo> proxies) {
  std::stable_partition(proxies.begin(), proxies.end(),
                        [](const ProxyInfo& p) { return p.Type != "meek"; });
}

}  // namespace mv
