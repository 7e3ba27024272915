#include "app/exit_watchdog.hpp"

#include "base/log.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace mv {

ExitWatchdog::ExitWatchdog(Duration limit, int status) {
  thread_ = std::thread([this, limit, status] {
    std::unique_lock lk(mu_);
    if (cv_.wait_for(lk, limit, [this] { return disarmed_; })) return;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    Log("stop did not finish within %d ms, ending the process at once", ms);
    std::fflush(nullptr);
    std::_Exit(status);
  });
}

ExitWatchdog::~ExitWatchdog() {
  {
    std::lock_guard lk(mu_);
    disarmed_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

}  // namespace mv
