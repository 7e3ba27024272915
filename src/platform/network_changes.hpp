// Changes of this machine's network: an address or a route came or went, a link went up or
// down. A client that failed to reach its service tries again at once when the network
// changes instead of sitting out its wait (a laptop on a new network, a cable plugged in).
#pragma once

#include "base/error.hpp"
#include "base/loop.hpp"

#include <memory>

namespace mv::platform {

class NetworkChanges {
 public:
  virtual ~NetworkChanges() = default;
  // Returns at the next change (a burst of them counts as one or several); an error when
  // the watch broke. Cancellable.
  virtual awaitable<Result<void>> Next() = 0;
  // Forgets the changes already told of but not yet taken by Next.
  virtual void Discard() = 0;
};

// Starts watching; an error where the system offers no way to (then nobody is told).
Result<std::unique_ptr<NetworkChanges>> WatchNetworkChanges(Executor ex);

}  // namespace mv::platform
