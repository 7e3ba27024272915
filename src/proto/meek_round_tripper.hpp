// A round tripper that fronts every https request: the TLS connection goes to the front
// host (which is also the server name sent) while the Host header names the service
// behind it.
#pragma once

#include "net/http_transport.hpp"

namespace mv::meek {

// How long a front may take to accept the connection and finish the TLS handshake. A
// censor's blackhole answers nothing: without this bound a dial waits for the system's own
// connect timeout (minutes) before the next front is tried.
inline constexpr Duration kFrontConnectLimit = std::chrono::seconds(10);

// The pooled transport of one front: every https connection it makes goes to the front and
// resumes the front's last TLS session where the front offers one. Round trippers of one front
// share it, so that control requests to the services behind it share connections too.
std::shared_ptr<http::Transport> NewFrontTransport(const http::Url& front,
                                                   TlsTrust trust = TlsTrust::System(),
                                                   Duration connectLimit = kFrontConnectLimit);

class MeekRoundTripper final : public http::RoundTripper {
 public:
  // `trust` is for tests and deployments with their own roots; by default the system store.
  // `connectLimit` bounds each new connection's TCP connect and TLS handshake together.
  MeekRoundTripper(http::Url front, std::string host, TlsTrust trust = TlsTrust::System(),
                   Duration connectLimit = kFrontConnectLimit);
  // Through `transport`, one that NewFrontTransport made for `front`.
  MeekRoundTripper(http::Url front, std::string host, std::shared_ptr<http::Transport> transport);

  // Sets req.host to `host`, then sends the request through the pooled transport (keyed by
  // the front for "https"). "http" URLs are not fronted: they go to their own host.
  awaitable<Result<http::Response>> RoundTrip(http::Request& req) override;

  const http::Url& front() const { return front_; }
  const std::string& host() const { return host_; }
  const std::shared_ptr<http::Transport>& transport() const { return transport_; }

 private:
  http::Url front_;
  std::string host_;
  std::shared_ptr<http::Transport> transport_;
};

// Where the front is dialled: its host field, with ":443" when that names no port.
std::string FrontAddr(const http::Url& front);

// No network activity here.
std::shared_ptr<MeekRoundTripper> NewMeekRoundTripper(http::Url front, std::string host);
std::shared_ptr<MeekRoundTripper> NewMeekRoundTripper(http::Url front, std::string host,
                                                      std::shared_ptr<http::Transport> transport);

}  // namespace mv::meek
