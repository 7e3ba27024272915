#include "proto/meek_round_tripper.hpp"

#include "base/log.hpp"
#include "net/host_port.hpp"
#include "net/tcp.hpp"

#include <algorithm>

namespace mv::meek {

namespace {

// Ignores the address the transport asks for and connects to the front instead, naming the
// front host in SNI and checking its certificate against `trust`. The connect and the
// handshake end at `connectLimit` from now, or at the request's deadline when that is sooner.
http::DialFunc FrontDialer(http::Url front, TlsTrust trust, Duration connectLimit) {
  auto ctx = std::make_shared<std::optional<Result<TlsContext>>>();
  return [front = std::move(front), trust = std::move(trust), ctx, connectLimit](
             std::string, std::string, TimePoint deadline) -> awaitable<Result<ConnPtr>> {
    if (!*ctx) {
      *ctx = NewTlsClientContext(trust);
      // Every connection of this context goes to the one front under its one name.
      if (**ctx) EnableTlsResumption(***ctx);
    }
    if (!**ctx) co_return Fail((**ctx).error());
    auto addr = FrontAddr(front);
    const TimePoint own = DeadlineIn(connectLimit);
    const TimePoint until = deadline == kNoDeadline ? own : std::min(deadline, own);
    const auto limit = std::chrono::duration_cast<Duration>(until - Clock::now());
    if (limit <= Duration::zero()) co_return Fail(Error::Timeout());
    auto tcp = co_await DialTcp(addr, limit);
    if (!tcp) co_return Fail(tcp.error());
    ConnPtr raw = *tcp;
    raw->SetDeadline(until);
    auto tls = co_await TlsClient(raw, ***ctx, front.Hostname());
    if (!tls) co_return Fail(tls.error());
    (*tls)->SetDeadline(kNoDeadline);
    co_return ConnPtr(std::move(*tls));
  };
}

}  // namespace

std::string FrontAddr(const http::Url& front) {
  if (SplitHostPort(front.host)) return front.host;
  return front.host + ":443";
}

std::shared_ptr<http::Transport> NewFrontTransport(const http::Url& front, TlsTrust trust,
                                                   Duration connectLimit) {
  http::Transport::Options o;
  o.dialTls = FrontDialer(front, std::move(trust), connectLimit);
  return http::Transport::Make(std::move(o));
}

MeekRoundTripper::MeekRoundTripper(http::Url front, std::string host, TlsTrust trust,
                                   Duration connectLimit)
    : front_(std::move(front)),
      host_(std::move(host)),
      transport_(NewFrontTransport(front_, std::move(trust), connectLimit)) {}

MeekRoundTripper::MeekRoundTripper(http::Url front, std::string host,
                                   std::shared_ptr<http::Transport> transport)
    : front_(std::move(front)), host_(std::move(host)), transport_(std::move(transport)) {}

awaitable<Result<http::Response>> MeekRoundTripper::RoundTrip(http::Request& req) {
  Log("meek::MeekRoundTripper::RoundTrip");
  req.host = host_;
  Log("MeekRoundTripper::RoundTrip %s,%s", req.url.String(), req.host);
  // The pool is keyed by the URL's host; every fronted connection goes to the front, so
  // requests for different services behind it take the same kept connections. The Host
  // header, set above, still names the service.
  if (req.url.scheme == "https") req.url.host = front_.host;
  co_return co_await transport_->RoundTrip(req);
}

std::shared_ptr<MeekRoundTripper> NewMeekRoundTripper(http::Url front, std::string host) {
  return std::make_shared<MeekRoundTripper>(std::move(front), std::move(host));
}

std::shared_ptr<MeekRoundTripper> NewMeekRoundTripper(http::Url front, std::string host,
                                                      std::shared_ptr<http::Transport> transport) {
  return std::make_shared<MeekRoundTripper>(std::move(front), std::move(host),
                                            std::move(transport));
}

}  // namespace mv::meek
