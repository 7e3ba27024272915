/*
 * Partitions the list in place by type, so [meek, A, B] becomes [A, B, meek].
 */
#include "proto/proxy_order.hpp"

#include <algorithm>

namespace mv {

bool IsMeek(const ProxyInfo& proxy) { return proxy.Type == "meek"; }

void SortByType(std::span<ProxyInfo> proxies) {
  std::stable_partition(proxies.begin(), proxies.end(),
                        [](const ProxyInfo& p) { return !IsMeek(p); });
}

}  // namespace mv
