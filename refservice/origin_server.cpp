/*
 * Serves the built-in origin's pages over two routes that share one handler and one task group.
 * Start runs an accept loop on the TCP listener, while Connect hands back one end of an in-process
 * byte pipe and serves the other end in a task of its own. Stop ends both kinds of work.
 */
#include "refservice/origin_server.hpp"

#include "base/log.hpp"
#include "net/http_server.hpp"
#include "proto/pipe.hpp"
#include "refservice/origin.hpp"

namespace mv::refsvc {

Result<std::shared_ptr<OriginServer>> OriginServer::Listen(const Executor& ex,
                                                           const std::string& address,
                                                           std::shared_ptr<OriginCertIssuer> certs) {
  auto listener = TcpListener::Listen(ex, address);
  if (!listener) return Fail(listener.error().Wrap("origin " + address + ": "));
  return std::make_shared<OriginServer>(ex, std::move(*listener), std::move(certs));
}

OriginServer::OriginServer(const Executor& ex, std::shared_ptr<TcpListener> listener,
                           std::shared_ptr<OriginCertIssuer> certs)
    : listener_(std::move(listener)), certs_(std::move(certs)), tasks_(ex) {}

void OriginServer::Start() {
  tasks_.Spawn([listener = listener_]() -> awaitable<void> {
    // Stop closes the listener, which ends this loop with a `closed` error; that is the normal way
    // out and is not logged.
    auto done = co_await http::Serve(listener, OriginHandler());
    if (!done && !done.error().Is(ErrorKind::closed))
      Log("[origin] stopped: %s", done.error().message);
  });
}

void OriginServer::Stop() {
  listener_->Close();
  tasks_.Cancel();
}

// Does not touch the listener. For port 443 the certificate comes first, so a name that cannot
// have one fails before a pipe or task exists.
Result<ConnPtr> OriginServer::Connect(const std::string& host, std::uint16_t port) {
  http::ServerOptions opt;
  if (port == kHttpsPort) {
    auto tls = certs_->ContextFor(host);
    if (!tls) return Fail(tls.error());
    opt.tls = std::move(*tls);
  }
  auto [client, server] = NewBytePipe(tasks_.executor(), kBytePipeLimit);
  const bool started = tasks_.Spawn([server = server, opt]() -> awaitable<void> {
    co_await http::ServeConn(server, OriginHandler(), opt);
    server->Close();
  });
  // Without a task nothing would answer on the server end, so the caller gets an error instead of
  // a pipe that stays silent.
  if (!started) return Fail(Error::Closed("origin: stopped"));
  return ConnPtr(std::move(client));
}

}  // namespace mv::refsvc
