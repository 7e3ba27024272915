/*
 * Provides both ends of a proxy test on the local machine: an origin that serves one page, the
 * rules by which a proxy judges cookies and destinations, and a client that sends one request
 * through a tunnel. The origin has to be started first, because the pipeline settings copy its
 * address. FetchThrough then talks SOCKS and HTTP over a byte pipe, while a spawned TunnelTCP
 * carries the bytes to the stream under test.
 */
#include "proxy_fixture.hpp"

#include "net/http_server.hpp"
#include "proto/proxy_tunnel.hpp"
#include "proto/socks5_codec.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace mvtest {

using namespace std::chrono_literals;

const ProxyCerts& TestProxyCerts() {
  // Built on the first call and then shared, so the certificate a server presents and the CA a
  // client trusts come from the same set.
  static const ProxyCerts c;
  return c;
}

mv::Cookie GoodCookie() { return {"device", "good-cookie"}; }
mv::Cookie ExpiredCookie() { return {"device", "expired-cookie"}; }
mv::Cookie UnknownCookie() { return {"device", "nobody"}; }

Origin StartOrigin(const mv::Executor& ex) {
  auto ln = mv::TcpListener::Listen(ex, "127.0.0.1:0");
  EXPECT_TRUE(ln);
  Origin o{*ln, (*ln)->LocalAddr().String()};
  mv::http::Handler page = [](mv::http::ResponseWriter& w, mv::http::Request&) -> mv::awaitable<void> {
    co_await w.Write(std::string_view(kOriginPage));
  };
  mv::Spawn(ex, [ln = o.listener, page]() -> mv::awaitable<void> {
    co_await mv::http::Serve(ln, page);
  });
  return o;
}

mv::refsvc::PipelineOptions TestPipeline(const Origin& origin) {
  mv::refsvc::PipelineOptions opt;
  opt.checkCookie = [](const mv::Cookie& c) {
    if (c == GoodCookie()) return 200;
    if (c == ExpiredCookie()) return mv::refsvc::kProxyStatusExpiredCookie;
    return mv::refsvc::kProxyStatusUnknownCookie;
  };
  // The port is ignored for the listed site, so 443 and 80 both reach the plain HTTP origin.
  opt.resolve = [addr = origin.addr](const std::string& host, std::uint16_t port) {
    if (host == kListedSite) return mv::refsvc::Destination{addr, true};
    return mv::refsvc::Destination{mv::SockAddrString(host, port), false};
  };
  opt.handshakeTimeout = 5s;
  opt.dialTimeout = 2s;
  opt.relayIdle = 10s;
  return opt;
}

mv::awaitable<Fetched> FetchThrough(mv::ConnPtr stream, std::string host, std::uint16_t port) {
  const auto ex = co_await mv::CurrentExecutor();
  auto [app, local] = mv::NewBytePipe(ex, mv::kBytePipeLimit);
  mv::SocksRequest req{mv::kSocksCmdConnect, mv::ParseHost(host).HostType, host, port};
  mv::Spawn(ex, [req, local = local, stream]() -> mv::awaitable<void> {
    co_await mv::TunnelTCP(req, local, stream, 10s);
  });

  Fetched out;
  app->SetReadDeadline(mv::DeadlineIn(10s));
  auto reply = co_await mv::ReadSocksReply(*app);
  if (!reply) {
    ADD_FAILURE() << "no SOCKS reply: " << reply.error().message;
    app->Close();
    co_return out;
  }
  out.rep = reply->Rep;
  if (reply->Rep == mv::kSocksRepSucceeded) {
    const std::string get = "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    co_await app->Write(mv::asio::buffer(get));
    std::array<char, 4096> buf{};
    for (;;) {
      auto n = co_await app->Read(mv::asio::buffer(buf));
      // The loop ends on any read error, the 10 s deadline included, so a stalled transfer returns
      // what has arrived so far.
      if (!n) break;
      out.response.append(buf.data(), *n);
    }
  }
  app->Close();
  co_return out;
}

}  // namespace mvtest
