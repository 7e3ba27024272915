// The built-in origin as the service runs it. Whoever dials its listener gets plain HTTP.
// The proxies hand it their streams in process instead, with the name and port the client
// asked for: a stream to port 443 is answered with TLS under a certificate for that name
// (or for the name the client's SNI asks), any other port with plain HTTP, as the sites it
// stands in for would.
#pragma once

#include "base/task_group.hpp"
#include "net/tcp.hpp"
#include "refservice/origin_certs.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace mv::refsvc {

inline constexpr std::uint16_t kHttpsPort = 443;

class OriginServer {
 public:
  static Result<std::shared_ptr<OriginServer>> Listen(const Executor& ex, const std::string& address,
                                                      std::shared_ptr<OriginCertIssuer> certs);

  void Start();
  // Closes the listener and ends every connection being served.
  void Stop();

  // The listener's address, "127.0.0.1:18080".
  Addr address() const { return listener_->LocalAddr(); }

  // A connection to the origin for a client that asked for `host`:`port`. An error when
  // the origin has stopped, or when no certificate can name `host` for port 443.
  Result<ConnPtr> Connect(const std::string& host, std::uint16_t port);

  OriginServer(const Executor& ex, std::shared_ptr<TcpListener> listener,
               std::shared_ptr<OriginCertIssuer> certs);

 private:
  std::shared_ptr<TcpListener> listener_;
  std::shared_ptr<OriginCertIssuer> certs_;
  TaskGroup tasks_;
};

}  // namespace mv::refsvc
