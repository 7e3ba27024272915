// The SOCKS request router: which hosts go through the tunnel, and the direct relay as a
// SOCKS client meets it on a real loopback listener.
#include "backend/socks_handle.hpp"

#include "base/task_group.hpp"

#include "net/tcp.hpp"
#include "proto/socks5_server.hpp"
#include "backend/socks_client.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mv {
namespace {

using namespace std::chrono_literals;
using mvtest::Greeted;
using mvtest::ReadAll;

std::shared_ptr<clientSocksHandler> Handler(const Executor& ex, bool proxyAll,
                                            std::initializer_list<const char*> names) {
  auto set = std::make_shared<DomainSet>();
  for (const char* n : names) set->insert(n);
  return std::make_shared<clientSocksHandler>(ex, proxyAll, set, nullptr,
                                              std::make_shared<statusBoard>());
}

TEST(NeedTunnel, MatchesWholeLabelSuffixesWithoutRegardToCase) {
  asio::io_context ctx;
  auto h = Handler(ctx.get_executor(), false, {"alpha.beta", "10.0.0", "fe80::1", "tld"});
  const struct {
    const char* host;
    bool tunnel;
  } cases[] = {
      {"alpha.beta", true},        {"Mail.ALPHA.Beta", true},  {"x.y.alpha.beta", true},
      {"alpha.beta.", true},       {"xalpha.beta", false},     {"alpha.beta.gamma", false},
      {"beta", false},             {"", false},                {"192.10.0.0", true},
      {"10.0.0.1", false},         {"fe80::1", true},          {"anything.tld", true},
      {"tld.example", false},      {".alpha.beta", true},
  };
  for (const auto& c : cases) EXPECT_EQ(h->needTunnel(c.host), c.tunnel) << c.host;
}

TEST(NeedTunnel, ProxyAllAndAnAbsentListDecideAlone) {
  asio::io_context ctx;
  auto all = Handler(ctx.get_executor(), true, {});
  EXPECT_TRUE(all->needTunnel("93.184.216.34"));
  EXPECT_TRUE(all->needTunnel("unlisted.example"));
  all->proxyAll = false;
  EXPECT_FALSE(all->needTunnel("unlisted.example"));
  clientSocksHandler none(ctx.get_executor(), false, nullptr, nullptr, std::make_shared<statusBoard>());
  EXPECT_FALSE(none.needTunnel("alpha.beta"));
}

TEST(DirectConnect, RelaysBothWaysAfterASuccessReplyWithTheOutboundAddress) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto origin = TcpListener::Listen(ex, "127.0.0.1:0");
    auto front = TcpListener::Listen(ex, "127.0.0.1:0");
    CO_ASSERT_TRUE(origin && front);
    auto server = socks5::NewServer(ex, "", 5s, Handler(ex, false, {"listed.example"}));
    TaskGroup tasks(ex);  // joined before the loop goes
    tasks.Spawn([server, l = *front]() -> awaitable<void> { co_await server->Serve(l); });
    tasks.Spawn([o = *origin]() -> awaitable<void> {
      auto c = co_await o->Accept();
      if (!c) co_return;
      char buf[5];
      if (co_await ReadFull(**c, asio::buffer(buf))) co_await (*c)->Write(asio::buffer("pong!", 5));
      (*c)->Close();
    });

    auto c = co_await Greeted((*front)->LocalAddr().String());
    CO_ASSERT_TRUE(c);
    const auto port = static_cast<std::uint16_t>(std::stoi(
        (*origin)->LocalAddr().String().substr((*origin)->LocalAddr().String().rfind(':') + 1)));
    const unsigned char req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(port >> 8),
                                 static_cast<unsigned char>(port & 0xff)};
    co_await c->Write(asio::buffer(req));
    co_await c->Write(asio::buffer("ping!", 5));
    const std::string got = co_await ReadAll(c);
    // Reply: success, IPv4, the outbound connection's local address, then the relayed bytes.
    CO_ASSERT_TRUE(got.size() == 10 + 5);
    EXPECT_EQ(got.substr(0, 4), std::string("\x05\x00\x00\x01", 4));
    EXPECT_EQ(got.substr(4, 4), std::string("\x7f\x00\x00\x01", 4));
    EXPECT_EQ(got.substr(10), "pong!");
    (*front)->Close();
    (*origin)->Close();
    co_await tasks.Wait();  // the server ends once its listener is closed
  });
}

TEST(DirectConnect, ARefusedDestinationClosesTheClientWithoutAnyReply) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto closed = TcpListener::Listen(ex, "127.0.0.1:0");
    auto front = TcpListener::Listen(ex, "127.0.0.1:0");
    CO_ASSERT_TRUE(closed && front);
    const std::string dead = (*closed)->LocalAddr().String();
    (*closed)->Close();  // nobody listens there any more
    auto server = socks5::NewServer(ex, "", 5s, Handler(ex, false, {}));
    TaskGroup tasks(ex);
    tasks.Spawn([server, l = *front]() -> awaitable<void> { co_await server->Serve(l); });

    auto c = co_await Greeted((*front)->LocalAddr().String());
    CO_ASSERT_TRUE(c);
    const auto port = static_cast<std::uint16_t>(std::stoi(dead.substr(dead.rfind(':') + 1)));
    const unsigned char req[] = {5, 1, 0, 3, 9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't',
                                 static_cast<unsigned char>(port >> 8),
                                 static_cast<unsigned char>(port & 0xff)};
    co_await c->Write(asio::buffer(req));
    EXPECT_EQ(co_await ReadAll(c), "");
    (*front)->Close();
    co_await tasks.Wait();
  });
}

}  // namespace
}  // namespace mv
