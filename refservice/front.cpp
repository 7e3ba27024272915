/*
 * Accepts TLS connections and passes each request to one of four handlers chosen by its Host,
 * unless a configured fault takes the place of the answer. Start spawns one serving task, whose
 * handler calls route for each request; Stop closes the listener and then cancels that task. The
 * fault is read afresh for each request, so SetFault acts on a front that is already running.
 */
#include "refservice/front.hpp"

#include "base/log.hpp"
#include "net/host_port.hpp"
#include "refservice/origin_map.hpp"

#include <charconv>

namespace mv::refsvc {

Result<FrontFault> FrontFault::Parse(std::string_view text) {
  if (text == "none" || text == "ok") return FrontFault{};
  if (text == "drop") return FrontFault{Kind::drop, 0};
  int status = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), status);
  // The pointer check refuses trailing text: "503" is taken, "503x" stops at the x and fails, and
  // "99" parses but is out of range. Empty text fails in from_chars.
  if (ec != std::errc() || ptr != text.data() + text.size() || status < 100 || status > 599)
    return Fail(Error::Other("front fault must be none, drop or a status: " + std::string(text)));
  return FrontFault{Kind::status, status};
}

// Gives a text that Parse accepts, so a parsed fault survives the round trip; "ok" comes back as
// "none".
std::string FrontFault::String() const {
  switch (kind) {
    case Kind::none: return "none";
    case Kind::drop: return "drop";
    case Kind::status: return std::to_string(status);
  }
  return "none";
}

std::string HostName(std::string_view hostHeader) {
  // A header that does not split into host and port is taken whole as the name.
  if (auto hp = SplitHostPort(hostHeader)) return CanonicalName(hp->host);
  return CanonicalName(hostHeader);
}

Result<std::shared_ptr<Front>> Front::Listen(const Executor& ex, const std::string& address,
                                             TlsContext tls, std::shared_ptr<HostRoutes> routes) {
  auto l = TcpListener::Listen(ex, address);
  if (!l) return Fail(l.error().Wrap("front " + address + ": "));
  return std::make_shared<Front>(ex, std::move(*l), std::move(tls), std::move(routes));
}

void Front::Start() {
  // The task and its handler hold the front, so it outlives a caller that lets go of it while
  // serving goes on.
  auto self = shared_from_this();
  tasks_.Spawn([self]() -> awaitable<void> {
    http::ServerOptions opt;
    opt.tls = self->tls_;
    http::Handler h = [self](http::ResponseWriter& w, http::Request& r) { return self->route(w, r); };
    auto done = co_await http::Serve(self->listener_, h, opt);
    if (!done && !done.error().Is(ErrorKind::closed))
      Log("[front] %s stopped: %s", self->address().address, done.error().message);
  });
}

void Front::Stop() {
  listener_->Close();
  tasks_.Cancel();
}

awaitable<void> Front::route(http::ResponseWriter& w, http::Request& r) {
  auto routes = routes_;
  const std::string host = HostName(r.HostHeader());
  const bool api = host == routes->apiHost;
  // Every path starts with an empty prefix, so without the emptiness check an unset one would
  // exempt the whole API host from the fault.
  const bool admin = api && !routes->adminPrefix.empty() && r.url.path.starts_with(routes->adminPrefix);
  if (!admin && fault_.kind == FrontFault::Kind::drop) {
    // Hijack takes the connection away from the server, so closing it leaves the client with no
    // reply.
    if (auto c = w.Hijack()) (*c)->Close();
    co_return;
  }
  if (!admin && fault_.kind == FrontFault::Kind::status) {
    std::string text = "front failure: " + std::string(http::StatusText(fault_.status));
    co_await http::ErrorReply(w, std::move(text), fault_.status);
    co_return;
  }
  const http::Handler* h = api                        ? &routes->api
                           : host == routes->meekHost   ? &routes->meek
                           : host == routes->updateHost ? &routes->update
                           : host == routes->payHost    ? &routes->pay
                                                        : nullptr;
  // A known host whose handler is not set gets the same 404 as an unknown host.
  if (!h || !*h) {
    co_await http::ErrorReply(w, "404 page not found", 404);
    co_return;
  }
  // A copy, so that replacing a handler meanwhile never frees the one that runs.
  http::Handler handler = *h;
  co_await handler(w, r);
}

}  // namespace mv::refsvc
