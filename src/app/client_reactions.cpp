// The client's side of the backend's events: the listeners and the reactions' component,
// wired to the system proxy, the tray, the web UI and the usage reporter.
#include "app/i18n.hpp"
#include "app/mv_client.hpp"

namespace mv {

void mvClient::makeBackendReactions() {
  reactions_ = std::make_unique<BackendReactions>(
      loop_.executor(),
      BackendReactions::Deps{
          .sysproxy = *sysproxy,
          .tray = trayStatus,
          .connectedIcon = [this]() -> Result<std::string> {
            auto icon = res.Get("icons/connected/24.ico");
            if (!icon) return Fail(icon.error());
            return std::string(icon->str());
          },
          .pacUrl = [this]() { return web->pacUrl(); },
          .getExpiration = [this]() { return getExpiration(); },
          .showWebUI = [this]() { web->show(); },
          .report = [this](std::string label, std::int64_t value) {
            return reportProxyConnection(std::move(label), value);
          },
      });
}

void mvClient::observeBackendState() {
  loop_.RunSync([this]() -> awaitable<void> {
    co_await backEvents.ListenOn_STATE_CHANGE([this](State o, State n) { return backendStateChange(o, n); });
  });
}

void mvClient::observeProxyConnResult() {
  loop_.RunSync([this]() -> awaitable<void> {
    co_await backEvents.ListenOn_PROXY_CONNRESULT([this](ProxyInfo pxy, ProxyConnResult res, int latency) {
      return backendProxyConnReport(std::move(pxy), res, latency);
    });
  });
}

awaitable<void> mvClient::backendStateChange(State o, State n) { co_await reactions_->backendStateChange(o, n); }

awaitable<void> mvClient::backendProxyConnReport(ProxyInfo pxy, ProxyConnResult res, int latency) {
  co_await reactions_->backendProxyConnReport(std::move(pxy), res, latency);
}

}  // namespace mv
