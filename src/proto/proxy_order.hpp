// The order in which the tunnel connector tries proxies.
#pragma once

#include "model/records.hpp"

#include <span>

namespace mv {

// Every proxy whose Type is not "meek" before every "meek" one; each group keeps the
// server's order.
void SortByType(std::span<ProxyInfo> proxies);

}  // namespace mv
