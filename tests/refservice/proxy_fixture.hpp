// A small world for the proxy tests: an HTTP origin standing in for a listed site, the
// service's proxy pipeline settings around it, and a local end for the client's TunnelTCP.
#pragma once

#include "model/records.hpp"
#include "net/tcp.hpp"
#include "net/tls.hpp"
#include "proto/pipe.hpp"
#include "refservice/proxy_pipeline.hpp"
#include "support/certs.hpp"

#include <memory>
#include <string>

namespace mvtest {

inline constexpr const char* kOriginPage = "the origin's page";
inline constexpr const char* kListedSite = "www.youtube.com";

struct ProxyCerts {
  KeyPair ca = MakeCa("Test Proxy CA");
  KeyPair proxy = MakeLeaf(ca, {"127.0.0.1", "localhost"});
  KeyPair frontCa = MakeCa("Test Front CA");
  KeyPair front = MakeLeaf(frontCa, {"127.0.0.1", "localhost"});
};
const ProxyCerts& TestProxyCerts();

// Cookies the test checker knows: good (200), expired (461); any other is unknown (460).
mv::Cookie GoodCookie();
mv::Cookie ExpiredCookie();
mv::Cookie UnknownCookie();

// An HTTP origin answering every request with kOriginPage.
struct Origin {
  std::shared_ptr<mv::TcpListener> listener;
  std::string addr;
  void Stop() { listener->Close(); }
};
Origin StartOrigin(const mv::Executor& ex);

// Pipeline settings: the checker above, kListedSite resolved to `origin`, everything else
// dialled as given, and short time limits.
mv::refsvc::PipelineOptions TestPipeline(const Origin& origin);

// What a local client of the tunnel gets back from one request: the SOCKS reply code it was
// answered with, and the HTTP answer when that was a success (empty when the proxy refused).
struct Fetched {
  int rep = -1;
  std::string response;
};

// Runs the client's TunnelTCP for a CONNECT to host:port over `stream`, with a byte pipe as
// the local connection, sends a GET and reads the whole answer.
mv::awaitable<Fetched> FetchThrough(mv::ConnPtr stream, std::string host, std::uint16_t port);

}  // namespace mvtest
