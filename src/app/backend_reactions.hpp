// The client's reactions to the backend's events: the system proxy set exactly while the
// backend is connected, the tray in step with it, the web UI opened when the credit runs low,
// and a usage event for every proxy attempt.
//
// Reactions to state changes run one at a time in the order the changes happened, on one
// task of this component's, so that the last change prevails: with a task per event, a slow
// "connected" reaction could set the system proxy after the "stopped" one had removed it.
// Loop thread.
#pragma once

#include "app/tray_status.hpp"
#include "base/chan.hpp"
#include "base/sync.hpp"
#include "base/task_group.hpp"
#include "model/records.hpp"
#include "model/state.hpp"
#include "sysproxy/system_proxy.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace mv {

// Remaining credit below which a connect opens the web UI: three days, in seconds.
inline constexpr std::int64_t kExpirationThreshold = 259200;

// The usage label of one proxy attempt: address, category, type and result joined by "_".
std::string ProxyConnLabel(const ProxyInfo& pxy, ProxyConnResult res);

class BackendReactions {
 public:
  struct Deps {
    SystemProxy& sysproxy;
    TrayStatus* tray;  // null: headless, every tray step is left out
    std::function<Result<std::string>()> connectedIcon;
    std::function<std::string()> pacUrl;
    std::function<awaitable<std::int64_t>()> getExpiration;  // -1 when it cannot be had
    std::function<void()> showWebUI;
    std::function<awaitable<void>(std::string label, std::int64_t value)> report;
  };

  BackendReactions(Executor ex, Deps deps);

  // Queues the reaction to the backend's new state.
  awaitable<void> backendStateChange(State o, State n);
  awaitable<void> backendProxyConnReport(ProxyInfo pxy, ProxyConnResult res, int latency);

  // Returns once every reaction queued so far (and the credit checks they started) is done.
  awaitable<void> Drain();
  // Cancels the reactions and waits until they have ended; later events are dropped.
  awaitable<void> Close();

 private:
  awaitable<void> runReactions();
  awaitable<void> react(State n);
  awaitable<void> onConnected();
  awaitable<void> checkCredit();

  Deps d_;
  Chan<State> queue_;
  WaitGroup pending_;  // queued reactions and running credit checks
  TaskGroup tasks_;    // the reaction task and the credit checks
};

}  // namespace mv
