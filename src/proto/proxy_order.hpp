// The order in which the tunnel connector tries proxies.
#pragma once

#include "model/records.hpp"

#include <span>

namespace mv {

// Meek is the slow transport of last resort: a duplex poll over domain-fronted HTTPS.
bool IsMeek(const ProxyInfo& proxy);

// Every proxy whose Type is not "meek" before every "meek" one; each group keeps the
// server's order.
void SortByType(std::span<ProxyInfo> proxies);

}  // namespace mv
