/*
 * Builds a duplex poll session whose HTTP requests go to a front URL while naming the proxy's
 * address as host. connectMeek decodes the entry, prepares a TLS context and creates two
 * transports, one for each direction, which it hands to the session with a shared request
 * generator. The transports open connections through the dial hooks made here, which end in
 * DialKeepAlive for the TCP part.
 */
#include "proto/proxy_meek.hpp"

#include "net/host_port.hpp"
#include "net/tcp.hpp"
#include "net/tls.hpp"
#include "platform/socket_options.hpp"
#include "proto/meek_transport.hpp"

#include <algorithm>

namespace mv {
namespace {

// The earlier of the transport's deadline and the dial limit.
TimePoint DialDeadline(TimePoint given, Duration limit) {
  // With a limit of 30 s and a given deadline 10 s away, the given one wins. The no-deadline
  // marker is tested first, so its place in the time order does not matter.
  const TimePoint own = DeadlineIn(limit);
  return given == kNoDeadline ? own : std::min(given, own);
}

// Returns the concrete TcpConn, not a ConnPtr, since the callers still choose whether to wrap it
// in TLS.
awaitable<Result<std::shared_ptr<TcpConn>>> DialKeepAlive(std::string address, TimePoint deadline,
                                                          Duration keepAlive) {
  // DialTcp takes a duration, so the deadline becomes the time left. One that has already passed
  // gives a single tick, not zero or a negative value.
  const Duration left = std::max(Duration(1), deadline - Clock::now());
  auto tcp = co_await DialTcp(address, left);
  if (!tcp) co_return Fail(tcp.error());
  platform::SetTcpKeepAlive((*tcp)->socket(), keepAlive);
  co_return *tcp;
}

awaitable<Result<ConnPtr>> TcpDialOnce(MeekDialSettings s, std::string address,
                                       TimePoint deadline) {
  auto tcp = co_await DialKeepAlive(address, DialDeadline(deadline, s.dialTimeout), s.keepAlive);
  if (!tcp) co_return Fail(tcp.error());
  co_return ConnPtr(*tcp);
}

// The dial limit covers the TLS handshake too.
awaitable<Result<ConnPtr>> TlsDialOnce(MeekDialSettings s, TlsContext ctx, std::string address,
                                       TimePoint deadline) {
  // Split before dialing, so a malformed address fails without opening a socket. The host without
  // its port is the name given to TLS.
  auto hp = SplitHostPort(address);
  if (!hp) co_return Fail(hp.error());
  const TimePoint limit = DialDeadline(deadline, s.dialTimeout);
  auto tcp = co_await DialKeepAlive(address, limit, s.keepAlive);
  if (!tcp) co_return Fail(tcp.error());
  ConnPtr raw = *tcp;
  // The handshake gets only what the TCP connect left: with a 30 s limit, a 10 s connect leaves 20
  // s. The deadline is lifted once the handshake succeeds, or it would cut off later traffic on
  // the connection.
  raw->SetDeadline(limit);
  auto tls = co_await TlsClient(raw, ctx, hp->host);
  if (!tls) co_return Fail(tls.error());
  (*tls)->SetDeadline(kNoDeadline);
  co_return ConnPtr(*tls);
}

// Plain functions over the coroutines above, so that no task refers to the hook's captures.
http::DialFunc TcpDial(MeekDialSettings s) {
  // The hook's first argument is ignored, as every dial is TCP.
  return [s](std::string, std::string address, TimePoint deadline) {
    return TcpDialOnce(s, std::move(address), deadline);
  };
}

http::DialFunc TlsDial(MeekDialSettings s, TlsContext ctx) {
  return [s, ctx](std::string, std::string address, TimePoint deadline) {
    return TlsDialOnce(s, ctx, std::move(address), deadline);
  };
}

}  // namespace

awaitable<Result<ConnPtr>> connectMeek(std::shared_ptr<TaskGroup> owner, Duration,
                                       ProxyInfo proxy, ProxyExtraArg extra,
                                       MeekDialSettings settings) {
  // The entry's JSON and the front URL are checked first, so bad data fails before any session
  // work starts.
  auto arg = DecodeJson<ProxyMeekArg>(proxy.Arg);
  if (!arg) co_return Fail(arg.error());
  auto front = http::Url::Parse(arg->Front);
  if (!front) co_return Fail(front.error());
  // The system's roots plus ours; ours alone when the system store cannot be read.
  auto ctx = NewTlsClientContext(TlsTrust::System(extra.CaCertsBytes));
  if (!ctx) ctx = NewTlsClientContext(TlsTrust::Roots(extra.CaCertsBytes));
  if (!ctx) co_return Fail(ctx.error());

  // Each call builds a separate transport with the same settings and TLS context. The lambda
  // captures by reference, which holds because it runs only below, while those locals are alive.
  auto make = [&] {
    auto t = std::make_shared<meek::SimpleSingleThreadTransport>();
    t->Dial = TcpDial(settings);
    t->DialTLS = TlsDial(settings, *ctx);
    t->DialTimeout = settings.dialTimeout;
    t->WriteTimeout = settings.writeTimeout;
    t->ReadTimeout = settings.readTimeout;
    return t;
  };
  meek::ClosableRoundTripperPtr send = make();
  meek::ClosableRoundTripperPtr recv = make();
  std::shared_ptr<meek::PollRequestGenerator> gen =
      std::make_shared<meek::DomainFrontingPollRequestGenerator>(std::move(*front), proxy.Addr);
  auto session = co_await meek::NewDuplexClientSession(std::move(owner), send, recv, gen,
                                                 settings.session);
  if (!session) co_return Fail(session.error());
  co_return ConnPtr(*session);
}

}  // namespace mv
