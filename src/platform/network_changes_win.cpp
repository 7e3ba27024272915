// Windows tells of changes through the IP helper's notifications, which need a thread of
// their own or overlapped waits; not watched yet: a failed connect waits out its time.
#include "platform/network_changes.hpp"

namespace mv::platform {

Result<std::unique_ptr<NetworkChanges>> WatchNetworkChanges(Executor) {
  return Fail(Error::Other("network changes are not watched on this system"));
}

}  // namespace mv::platform
