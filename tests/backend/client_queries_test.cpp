// The client's answers to the web UI: credit left, the settings, the proxy-all switch.
#include "app/mv_client.hpp"
#include "app/web_ui_client_impl.hpp"

#include "backend/tunnel_fakes.hpp"

#include <gtest/gtest.h>

namespace mv {
namespace {

using namespace fakes;

// A client object with a database, the scripted control server and a stopped backend; the
// start-up steps that read the archive are not needed for the queries.
struct ClientWorld {
  ClientWorld() : control(std::make_shared<FakeControl>()) {
    loop.Start();
    client = std::make_unique<mvClient>(loop, clientOptions{}, std::span<const std::byte>());
    client->cdb = std::make_unique<ClientDB>(World::Open(dir));
    control->cdb = client->cdb.get();
    control->device = Device();
    client->ctrlArgs.AccountCtrlUrl = *http::Url::Parse("https://account.test/");
    client->ctrlArgs.AccountCtrlRT = {control};
    client->backendArgs.HttpAddr = "127.0.0.1:19180";
    client->backendArgs.SocksAddr = "127.0.0.1:19181";
    client->backend = std::make_unique<Backend>(loop.executor(), client->backEvents);
  }
  ~ClientWorld() { loop.Stop(); }

  std::int64_t Expiration() {
    return loop.RunSync([this]() { return client->getExpiration(); });
  }

  mvtest::TempDir dir;
  Loop loop;
  std::shared_ptr<FakeControl> control;
  std::unique_ptr<mvClient> client;
};

TEST(ClientQueries, ExpirationRegistersADeviceFirstAndPrefersTheUser) {
  ClientWorld w;
  w.control->expirations["dev-ctrl"] = 259199;
  w.control->expirations["user-ctrl"] = 42;
  EXPECT_FALSE(w.client->isUser());
  EXPECT_EQ(w.Expiration(), 259199);
  // Registered, stored, then asked with the new device's control credential.
  ASSERT_EQ(w.control->sent.size(), 2u);
  EXPECT_TRUE(w.control->sent[0].starts_with("/device/auth "));
  EXPECT_EQ(w.control->sent[1], "/expiration " + Device().CtrlCookie.String());
  EXPECT_EQ(w.client->cdb->GetDeivce(), Device());

  ASSERT_TRUE(w.client->cdb->SaveUser(User()));
  EXPECT_TRUE(w.client->isUser());
  EXPECT_EQ(w.Expiration(), 42);
}

TEST(ClientQueries, ExpirationIsMinusOneWhenTheControlServerFails) {
  ClientWorld w;
  w.control->authStatus = 500;
  EXPECT_EQ(w.Expiration(), -1);  // no device can be registered
  w.control->authStatus = 200;
  EXPECT_EQ(w.Expiration(), -1);  // the device is known, its credit is not
}

// The web UI's view of the switch: stored for later starts, reported as stored while the
// backend is stopped (which ignores the switch itself).
TEST(ClientQueries, ProxyAllIsReportedAsStoredWhileStopped) {
  ClientWorld w;
  ClientWebUIClient ui(*w.client);
  for (bool on : {true, false, true}) {
    w.loop.RunSync([&ui, on]() -> awaitable<void> {
      co_await ui.StoreProxyAll(on);
      co_await ui.SwitchProxyAll(on);
    });
    const clientSettings settings = ui.getSettings();
    EXPECT_EQ(settings.ProxyAll, on);
    EXPECT_EQ(settings.HttpProxy, "127.0.0.1:19180");
    EXPECT_EQ(settings.SocksProxy, "127.0.0.1:19181");
    EXPECT_EQ(w.client->cdb->GetProxyAll(), on);
  }
}

}  // namespace
}  // namespace mv
