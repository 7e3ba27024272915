// The minimal HTTP/1.1 client of a meek session: one persistent connection, driven by one
// task at a time, with write and read deadlines per request.
#pragma once

#include "net/http_transport.hpp"
#include "net/http_wire.hpp"

#include <chrono>

namespace mv::meek {

class ClosableRoundTripper : public http::RoundTripper,
                             public std::enable_shared_from_this<ClosableRoundTripper> {
 public:
  // Drops any held connection.
  virtual Result<void> Close() = 0;
};

using ClosableRoundTripperPtr = std::shared_ptr<ClosableRoundTripper>;

class SimpleSingleThreadTransport final : public ClosableRoundTripper {
 public:
  http::DialFunc Dial;     // "http" URLs
  http::DialFunc DialTLS;  // "https" URLs: a connection whose TLS handshake is complete
  Duration DialTimeout = std::chrono::seconds(30);  // kept for its creator; not consulted
  Duration WriteTimeout = std::chrono::seconds(60);
  Duration ReadTimeout = std::chrono::seconds(60);  // headers and body together

  // The caller reads the body to its end (or closes the transport) before the next
  // RoundTrip: the next request goes out on the same connection. The connection is kept
  // whatever the response's close marking; a body closed before its end drops it.
  awaitable<Result<http::Response>> RoundTrip(http::Request& req) override;
  Result<void> Close() override;

  bool holdsConnection() const { return conn_ != nullptr; }

 private:
  http::BufferedConnPtr conn_;
};

}  // namespace mv::meek
