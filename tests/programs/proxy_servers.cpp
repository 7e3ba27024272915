// The local HTTP proxy and SOCKS server alone, for tests that measure them from outside:
// `proxy_servers [SOFT_FD_LIMIT]`. Plain HTTP requests are answered "ok" here, CONNECT and
// SOCKS requests go direct. Prints "http=ADDR socks=ADDR" once both listen, then serves
// until killed. Time limits are long, so that only what a test does closes connections, and
// so is the pause after running out of descriptors.
#include "backend/http_front.hpp"
#include "backend/socks_handle.hpp"
#include "base/loop.hpp"
#include "base/task_group.hpp"
#include "net/http_proxy_server.hpp"
#include "proto/socks5_server.hpp"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  using namespace mv;
  using namespace std::chrono_literals;
  if (argc > 1) {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = std::strtoul(argv[1], nullptr, 10);
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return 2;
  }
  asio::io_context ctx;
  auto ex = ctx.get_executor();
  auto httpL = TcpListener::Listen(ex, "127.0.0.1:0");
  auto socksL = TcpListener::Listen(ex, "127.0.0.1:0");
  if (!httpL || !socksL) return 1;

  http::PlainHook plain = [](http::Request& req, http::ProxyCtx&) -> awaitable<http::Response> {
    co_return http::NewResponse(req, "text/plain", 200, "ok");
  };
  http::ConnectHook connect = [](std::string, http::ProxyCtx&) -> awaitable<http::ConnectAction> {
    co_return http::ConnectAction::Reject();
  };
  auto proxy = std::make_shared<http::ProxyServer>(plain, connect);
  http::ServerOptions opt;
  opt.readHeaderTimeout = 10min;
  opt.idleTimeout = 10min;
  // Out of descriptors, accepting resumes only when a connection ends: a test sees that
  // the freed descriptor is taken at once, not after some pause.
  const AcceptBackoff backoff{1h, 1h};
  opt.acceptBackoff = backoff;
  auto handler = std::make_shared<clientSocksHandler>(ex, false, nullptr, nullptr, std::make_shared<statusBoard>());
  auto socks = socks5::NewServer(ex, "", 10min, handler, nullptr, backoff, 10min);

  TaskGroup tasks(ex);
  tasks.Spawn([proxy, l = *httpL, opt]() -> awaitable<void> { co_await proxy->Serve(l, opt); });
  tasks.Spawn([socks, l = *socksL]() -> awaitable<void> { co_await socks->Serve(l); });
  std::printf("http=%s socks=%s\n", (*httpL)->LocalAddr().address.c_str(), (*socksL)->LocalAddr().address.c_str());
  std::fflush(stdout);
  ctx.run();
}
