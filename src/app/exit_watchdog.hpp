// The last resort of an orderly exit: if the stop of the components hangs, the process
// still ends, with the status it was going to return.
#pragma once

#include "base/time.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace mv {

class ExitWatchdog {
 public:
  // Unless destroyed within `limit`, logs that the stop hangs and ends the process at once
  // with `status`.
  ExitWatchdog(Duration limit, int status);
  // Disarms the watchdog.
  ~ExitWatchdog();
  ExitWatchdog(const ExitWatchdog&) = delete;
  ExitWatchdog& operator=(const ExitWatchdog&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool disarmed_ = false;
  std::thread thread_;
};

}  // namespace mv
