// The service's proxies as a client meets them: a registered device's proxy list, each
// transport carrying the device's proxy cookie to the origin, and the admin view stopping
// and starting a listener.
#include "model/device_records.hpp"
#include "proto/mux.hpp"
#include "proto/proxy_args.hpp"
#include "proto/proxy_connect.hpp"
#include "proto/proxy_handshake.hpp"
#include "proto/socks5_codec.hpp"
#include "proxy_fixture.hpp"
#include "refservice/proxy_services.hpp"
#include "service_fixture.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

namespace mv::refsvc {
namespace {

using namespace std::chrono_literals;
using ProxyServicesTest = mvtest::ServiceTest;

// Connects to `proxy` with `cookie` and fetches a listed site's page through one stream.
awaitable<mvtest::Fetched> FetchVia(ProxyInfo proxy, Cookie cookie) {
  // Its reply code stays at -1, so callers that check for success also fail on the early returns
  // that record no failure of their own.
  mvtest::Fetched none;
  // Both CAs go into one set of roots, so the same function can connect to the proxy listeners and
  // to the meek entries behind the fronts.
  auto extra = NewProxyExtraArg(mvtest::DeploymentFile("proxy-ca.crt") +
                                mvtest::DeploymentFile("front-ca.crt"));
  if (!extra) co_return none;
  auto owner = std::make_shared<TaskGroup>(co_await CurrentExecutor());
  auto conn = co_await ConnectProxy(owner, 10s, proxy, *extra);
  if (!conn) {
    ADD_FAILURE() << proxy.Type << " " << proxy.Addr << ": " << conn.error().message;
    co_return none;
  }
  auto tunnel = co_await CreateDataTunnel(*conn, cookie);
  if (!tunnel) {
    ADD_FAILURE() << "handshake: " << tunnel.error().message;
    (*conn)->Close();
    co_return none;
  }
  auto client = mux::NewClient(std::make_shared<TaskGroup>((*tunnel)->get_executor()), *tunnel);
  auto stream = client->OpenStream();
  if (!stream) co_return none;
  auto page = co_await mvtest::FetchThrough(*stream, mvtest::kListedSite, 80);
  client->Close();
  co_return page;
}

TEST_F(ProxyServicesTest, ListedProxiesCarryADevicesTrafficToTheOrigin) {
  mvtest::Run([&](Executor ex) -> awaitable<void> {
    auto opt = Options();
    // Sends every host to the service's own origin, so the fetches below need no outside network.
    // The page it returns contains the name of the requested site, which the loop looks for.
    opt.origins.push_back("*=origin");
    auto s = Start(ex, opt);
    CO_ASSERT_TRUE(s);
    ProxyServicesOptions proxyOpt;
    proxyOpt.meekPollWait = 50ms;
    // Attached before the device asks for its list, which has to contain these entries.
    auto proxies = ProxyServices::Attach(*s, proxyOpt);
    CO_ASSERT_TRUE(proxies);

    DevInfo d;
    d.Cpu = std::vector<CpuInfo>(1);
    const std::string device = d.String();
    mvtest::Reply reg = co_await Api(*s, "/device/auth", device);
    auto dev = DecodeJson<RegDevice>(reg.body);
    CO_ASSERT_TRUE(dev);
    // The device holds two cookies: this one authorises calls to the service, such as the list,
    // and ProxyCookie is the one shown in a proxy handshake.
    const std::string ctrlCookie = dev->CtrlCookie.String();
    mvtest::Reply listReply = co_await Api(*s, "/proxy/list", ctrlCookie);
    auto list = DecodeJson<ProxyList>(listReply.body);
    CO_ASSERT_TRUE(list && list->Proxies);
    // Two listeners, the refusing entry, one meek entry per front.
    const auto& all = *list->Proxies;
    CO_ASSERT_TRUE(all.size() == 5);
    EXPECT_EQ(all[1].Category, "paid-backup");
    EXPECT_EQ(all[3].Type, "meek");
    EXPECT_EQ(all[3].Addr, "meek.moravel.test");

    // Leaves out all[2], the refusing entry, where nobody listens.
    const std::vector<ProxyInfo> usable = {all[0], all[1], all[3], all[4]};
    for (const ProxyInfo& p : usable) {
      auto page = co_await FetchVia(p, dev->ProxyCookie);
      EXPECT_EQ(page.rep, kSocksRepSucceeded) << p.Type << " " << p.Addr;
      EXPECT_NE(page.response.find("www.youtube.com"), std::string::npos) << page.response;
    }
    // Four fetches split evenly: two through the listeners and two through meek. Read the counters
    // here, before the fetch at the end adds another to the first.
    EXPECT_EQ((*proxies)->proxies().counters().originStreams.load(), 2u);
    EXPECT_EQ((*proxies)->meek().proxyCounters().originStreams.load(), 2u);

    // The admin view stops the first listener, and starts it again on its port.
    mvtest::Reply stopped = co_await Call(*s, "meek.moravel.test", "/_admin/proxies?stop=0");
    EXPECT_EQ(stopped.status, 200) << stopped.body;
    EXPECT_NE(stopped.body.find("\"Running\":false"), std::string::npos) << stopped.body;
    auto extra = NewProxyExtraArg(mvtest::DeploymentFile("proxy-ca.crt"));
    CO_ASSERT_TRUE(extra);
    auto owner = std::make_shared<TaskGroup>(co_await CurrentExecutor());
    // Connects directly because FetchVia would record the expected refusal as a test failure.
    auto refused = co_await ConnectProxy(owner, 2s, all[0], *extra);
    EXPECT_FALSE(refused);
    mvtest::Reply started = co_await Call(*s, "meek.moravel.test", "/_admin/proxies?start=0");
    EXPECT_EQ(started.status, 200) << started.body;
    // Uses the entry and cookie obtained before the stop, so a client needs no new list after a
    // restart.
    auto again = co_await FetchVia(all[0], dev->ProxyCookie);
    EXPECT_EQ(again.rep, kSocksRepSucceeded);
    s->Stop();
  });
}

}  // namespace
}  // namespace mv::refsvc
