// The service side of one proxy carrier, whatever brought it (TLS inside the AEAD stream, or
// a meek session): the credential handshake, then an accepting multiplexer session whose
// every stream starts with a bare SOCKS5 request that is connected and relayed.
#pragma once

#include "model/records.hpp"
#include "net/conn.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace mv::refsvc {

// Handshake statuses besides 200 (kProxyStatusAccepted).
inline constexpr int kProxyStatusUnknownCookie = 460;
inline constexpr int kProxyStatusExpiredCookie = 461;

// Answers the credential a client presents: 200, 460 (unknown) or 461 (expired).
using CookieChecker = std::function<int(const Cookie&)>;

// Where a stream's destination is reached: the local origin that stands in for a named
// site, or the destination itself.
struct Destination {
  std::string dialAddr;  // "host:port"
  bool origin = false;
  // When set, opens the connection in place of dialling `dialAddr` (the built-in origin,
  // which serves it in process).
  std::function<Result<ConnPtr>()> connect;
};
using DestinationResolver = std::function<Destination(const std::string& host, std::uint16_t port)>;

// Readable from any thread (tests, the status endpoint).
struct ProxyCounters {
  std::atomic<std::uint64_t> sessions{0};        // handshakes accepted
  std::atomic<std::uint64_t> activeSessions{0};  // of those, still running
  std::atomic<std::uint64_t> refused{0};         // handshakes answered with another status
  std::atomic<std::uint64_t> streams{0};         // streams connected to their destination
  std::atomic<std::uint64_t> failedStreams{0};   // streams answered with a failure reply
  std::atomic<std::uint64_t> originStreams{0};   // connected streams that went to an origin
};

struct PipelineOptions {
  CookieChecker checkCookie;
  DestinationResolver resolve;
  std::shared_ptr<ProxyCounters> counters = std::make_shared<ProxyCounters>();
  // Log prefix naming the transport and listener, e.g. "[proxy 127.0.0.1:4000]".
  std::string label = "[proxy]";
  // A client that does not finish the handshake, or a stream that sends no request, in
  // this time is dropped, so silent peers hold no task.
  Duration handshakeTimeout = std::chrono::seconds(30);
  Duration dialTimeout = std::chrono::seconds(10);
  // Idle limit of each relay, as on the client side.
  Duration relayIdle = std::chrono::seconds(300);
};

// Reads the 2-byte length and the cookie's JSON, asks `check`, writes the 2-byte status.
// Returns the status sent (JSON that is no cookie counts as an unknown one), or the
// connection's error.
awaitable<Result<int>> ServerInitializeData(ConnPtr conn, const CookieChecker& check);

// Serves one carrier: handshake, then the multiplexer until the carrier ends. Returns
// with the carrier closed; the streams' relays end with it.
awaitable<void> ServeProxySession(ConnPtr carrier, PipelineOptions opt);

}  // namespace mv::refsvc
