// The client's answers to the web UI: nothing is cached, every answer comes from the
// database, the control server or the backend arguments.
#include "app/mv_client.hpp"

#include "control/operations.hpp"

namespace mv {

bool mvClient::isUser() const { return cdb->GetUser().has_value(); }

awaitable<Result<RegDevice>> mvClient::getDevice() {
  if (auto stored = cdb->GetDeivce()) co_return std::move(*stored);
  auto device = co_await ctrl::DeviceAuth(ctrlArgs.AccountCtrlUrl, ctrlArgs.AccountCtrlRT);
  if (!device) co_return Fail(device.error());
  if (auto saved = cdb->SaveDevice(*device); !saved) co_return Fail(saved.error());
  co_return std::move(*device);
}

awaitable<std::int64_t> mvClient::getExpiration() {
  Cookie credential;
  if (auto user = cdb->GetUser()) {
    credential = user->CtrlCookie;
  } else {
    auto device = co_await getDevice();
    if (!device) co_return -1;
    credential = device->CtrlCookie;
  }
  auto left =
      co_await ctrl::Expiration(ctrlArgs.AccountCtrlUrl, ctrlArgs.AccountCtrlRT, credential);
  co_return left ? *left : -1;
}

clientSettings mvClient::getSettings() const {
  return clientSettings{backendArgs.HttpAddr, backendArgs.SocksAddr, cdb->GetProxyAll()};
}

awaitable<void> mvClient::reconnect() {
  // The web UI answers before the first start; that start takes the new identity.
  Backend* started = startedBackend();
  if (!started) co_return;
  co_await started->Stop();
  (void)co_await started->Start(backendArgs);
}

void mvClient::reconnectInBackground() {
  tasks_.Spawn([this]() { return reconnect(); });
}

}  // namespace mv
