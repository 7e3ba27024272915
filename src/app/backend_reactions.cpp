#include "app/backend_reactions.hpp"

#include "base/log.hpp"

namespace mv {

namespace {

// Enough for any burst of state changes; a sender waits beyond it, in order.
constexpr std::size_t kQueuedReactions = 32;

}  // namespace

std::string ProxyConnLabel(const ProxyInfo& pxy, ProxyConnResult res) {
  return pxy.Addr + "_" + pxy.Category + "_" + pxy.Type + "_" + std::string(to_string(res));
}

BackendReactions::BackendReactions(Executor ex, Deps deps)
    : d_(std::move(deps)), queue_(ex, kQueuedReactions), pending_(ex), tasks_(ex) {
  tasks_.Spawn([this]() { return runReactions(); });
}

awaitable<void> BackendReactions::backendStateChange(State o, State n) {
  (void)o;  // the reaction depends on the new state alone
  pending_.Add();
  const bool queued = co_await queue_.Send(n);
  if (!queued) pending_.Done();
}

awaitable<void> BackendReactions::backendProxyConnReport(ProxyInfo pxy, ProxyConnResult res, int latency) {
  co_await d_.report(ProxyConnLabel(pxy, res), latency);
}

awaitable<void> BackendReactions::Drain() { co_await pending_.Wait(); }

awaitable<void> BackendReactions::Close() {
  queue_.Close();
  co_await tasks_.CancelAndWait();
}

awaitable<void> BackendReactions::runReactions() {
  while (auto n = co_await queue_.Recv()) {
    co_await react(*n);
    pending_.Done();
  }
}

awaitable<void> BackendReactions::react(State n) {
  switch (n) {
    case State::STOPPED:
      co_await d_.sysproxy.UnsetPAC(d_.pacUrl());
      if (d_.tray) d_.tray->Stopped();
      break;
    case State::CONNECTING:
      if (d_.tray) d_.tray->Connecting();
      break;
    case State::CONNECT_FAILED:
      // Not the look of a deliberate Disconnect: the backend is failing and trying again.
      if (d_.tray) d_.tray->Failed();
      break;
    case State::CONNECTED:
      co_await onConnected();
      break;
    case State::STARTING:
    case State::START_FAILED:
      break;
  }
}

awaitable<void> BackendReactions::onConnected() {
  auto icon = d_.connectedIcon();
  if (!icon) {
    Log("Unable to load icon for PAC: %s", icon.error());
    co_return;
  }
  if (auto r = co_await d_.sysproxy.PrivilegeEscalation(std::as_bytes(std::span(*icon))); !r) {
    Log("Unable to escalate priviledge for setting PAC: %s", r.error());
    co_return;
  }
  co_await d_.sysproxy.SetPAC(d_.pacUrl());
  if (d_.tray) d_.tray->Connected();
  // The credit query goes to the control server and may take a while; the reactions to
  // later state changes do not wait for it.
  pending_.Add();
  if (!tasks_.Spawn([this]() { return checkCredit(); })) pending_.Done();
}

awaitable<void> BackendReactions::checkCredit() {
  struct Done {
    WaitGroup& w;
    ~Done() { w.Done(); }
  } done{pending_};
  if (co_await d_.getExpiration() < kExpirationThreshold) d_.showWebUI();
}

}  // namespace mv
