// moravel-refservice: the service side on loopback, for tests, benchmarks and the demo.
#include "base/log.hpp"
#include "refservice/cli.hpp"
#include "refservice/proxy_services.hpp"
#include "refservice/service.hpp"

#include <boost/asio/signal_set.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace {
constexpr auto kDrainLimit = std::chrono::seconds(2);
}

int main(int argc, char** argv) {
  using namespace mv;
  const std::string program = argc > 0 ? argv[0] : "moravel-refservice";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto opt = refsvc::ParseCommandLine(args);
  if (!opt) {
    if (opt.error().Is(ErrorKind::not_found)) {
      std::cout << refsvc::Usage(program);
      return 0;
    }
    std::cerr << program << ": " << opt.error().message << "\n" << refsvc::Usage(program);
    return 2;
  }

  asio::io_context ctx{1};
  auto service = refsvc::Service::Open(ctx.get_executor(), std::move(*opt));
  if (!service) {
    Log("refservice: %s", service.error().message);
    return 1;
  }
  // The proxies the list hands out: "shadowsocks" listeners and the meek server behind the
  // fronts.
  refsvc::ProxyServicesOptions proxyOpt;
  for (auto& listener : proxyOpt.listeners) listener.host = (*service)->options().proxyListen;
  auto proxies = refsvc::ProxyServices::Attach(**service, std::move(proxyOpt));
  if (!proxies) {
    Log("refservice: %s", proxies.error().message);
    return 1;
  }
  asio::signal_set signals(ctx, SIGINT, SIGTERM);
  signals.async_wait([&](const error_code& ec, int signo) {
    if (ec) return;
    Log("refservice: signal %d, stopping", signo);
    (*service)->Stop();
    ctx.stop();
  });
  (*service)->Start();
  // One line that scripts and tests wait for, with the addresses actually bound.
  std::cout << (*service)->ReadyLine() << std::endl;
  ctx.run();
  // Stop cancelled every task; let them end, so the loop runs out of work. One that does not
  // end in time is left to the process's end rather than hanging it.
  ctx.restart();
  const auto until = std::chrono::steady_clock::now() + kDrainLimit;
  while (!ctx.stopped() && std::chrono::steady_clock::now() < until)
    ctx.run_for(std::chrono::milliseconds(50));
  if (!ctx.stopped()) Log("refservice: tasks still running %d ms after the stop, leaving them",
                          std::chrono::duration_cast<std::chrono::milliseconds>(kDrainLimit).count());
  return 0;
}
