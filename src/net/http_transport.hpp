// A pooled HTTP/1.1 transport: connections are kept per scheme and host after a response
// was read to its end, and dialled through replaceable hooks. It never uses a proxy.
#pragma once

#include "base/task_group.hpp"
#include "net/conn.hpp"
#include "net/http_client.hpp"
#include "net/http_wire.hpp"
#include "net/tls.hpp"

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace mv::http {

// Opens a connection to `address` ("host:port") by `network` ("tcp"), ready for HTTP: for
// the TLS hook, the handshake is complete. `deadline` bounds the whole dial.
using DialFunc =
    std::function<awaitable<Result<ConnPtr>>(std::string network, std::string address,
                                             TimePoint deadline)>;

// A plain TCP dial.
DialFunc DefaultDial();
// TCP, then TLS with SNI and host-name check against `trust` (default: the system store).
DialFunc DefaultDialTls(TlsTrust trust = TlsTrust::System());

// "host:port" of a URL, with the scheme's default port when the host has none.
std::string CanonicalAddr(const Url& u);

class Transport final : public RoundTripper, public std::enable_shared_from_this<Transport> {
 public:
  struct Options {
    DialFunc dial;     // for "http" URLs; default DefaultDial()
    DialFunc dialTls;  // for "https" URLs; default DefaultDialTls()
    std::size_t maxIdlePerHost = 2;
    Duration idleTimeout = std::chrono::seconds(90);
  };

  static std::shared_ptr<Transport> Make(Options o);
  static std::shared_ptr<Transport> Make() { return Make(Options{}); }

  // A kept connection that the server closes while it waits leaves the pool at once. One
  // taken from the pool that still fails before the first response byte is tried once more
  // on a new connection when the request can be sent again (idempotent method).
  awaitable<Result<Response>> RoundTrip(Request& req) override;
  // Closes the idle connections.
  void CloseIdleConnections();
  std::size_t IdleCount() const;

  explicit Transport(Options o);

 private:
  struct Idle;
  struct Got;
  awaitable<Result<Got>> getConn(std::string key, std::string addr, bool tls, TimePoint deadline);
  void putIdle(const std::string& key, BufferedConnPtr bc);
  void removeIdle(const std::string& key, const Idle* idle);

  Options opt_;
  std::multimap<std::string, std::shared_ptr<Idle>> idle_;
  // The kept connections' watching reads; made with the first, on its connection's executor.
  // Dropping the transport cancels the ones left.
  std::unique_ptr<TaskGroup> watchers_;
};

}  // namespace mv::http
