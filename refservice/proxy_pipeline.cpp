#include "refservice/proxy_pipeline.hpp"

#include "base/json_record.hpp"
#include "base/log.hpp"
#include "base/task_group.hpp"
#include "net/tcp.hpp"
#include "proto/mux.hpp"
#include "proto/proxy_handshake.hpp"
#include "proto/socks5_codec.hpp"
#include "proto/socks5_copy_loop.hpp"

#include <boost/asio/error.hpp>

#include <array>
#include <string>
#include <vector>

namespace mv::refsvc {

namespace {

using Options = std::shared_ptr<const PipelineOptions>;

// Counts a running session for as long as it lives, whichever way it ends.
struct ActiveSession {
  explicit ActiveSession(std::shared_ptr<ProxyCounters> c) : counters(std::move(c)) {
    ++counters->activeSessions;
  }
  ~ActiveSession() { --counters->activeSessions; }
  std::shared_ptr<ProxyCounters> counters;
};

// Picks the SOCKS reply code that tells the client why a dial failed. Timeouts and unresolved
// names count as an unreachable host; anything unrecognised becomes a general failure.
std::uint8_t ReplyCodeFor(const Error& e) {
  if (e.Is(ErrorKind::refused)) return kSocksRepConnectionRefused;
  if (e.IsTimeout() || e.Is(ErrorKind::not_found)) return kSocksRepHostUnreachable;
  if (e.code == asio::error::host_unreachable || e.code == asio::error::network_unreachable)
    return kSocksRepHostUnreachable;
  return kSocksRepGeneralFailure;
}

// A SOCKS reply must carry a bound address even on failure, so a zero one is sent. The result of
// the write is ignored because the stream is closed either way.
awaitable<void> WriteFailure(ConnPtr stream, std::uint8_t rep) {
  SocksReply reply;
  reply.Rep = rep;
  reply.HostType = kSocksAtypIPv4;
  reply.BndHost = "0.0.0.0";
  co_await WriteSocksReply(*stream, reply);
  stream->Close();
}

awaitable<void> ServeStream(ConnPtr stream, Options opt) {
  stream->SetDeadline(DeadlineIn(opt->handshakeTimeout));
  auto req = co_await ReadSocksRequest(*stream);
  if (!req) {
    Log("%s stream without a request: %s", opt->label, req.error());
    stream->Close();
    co_return;
  }
  const std::string target = SockAddrString(req->DstHost, req->DstPort);
  if (req->Cmd != kSocksCmdConnect) {
    Log("%s stream to %s refused: command %d not supported", opt->label, LogSafe(target), req->Cmd);
    ++opt->counters->failedStreams;
    co_await WriteFailure(stream, kSocksRepCommandNotSupported);
    co_return;
  }

  const Destination dest = opt->resolve(req->DstHost, req->DstPort);
  Result<ConnPtr> dialed = Fail(Error::Closed());
  if (dest.connect) {
    dialed = dest.connect();
  } else {
    auto tcp = co_await DialTcp(dest.dialAddr, opt->dialTimeout);
    if (tcp) dialed = ConnPtr(std::move(*tcp));
    else dialed = Fail(tcp.error());
  }
  if (!dialed) {
    Log("%s stream to %s failed: %s", opt->label, LogSafe(target), LogSafe(dialed.error().message));
    ++opt->counters->failedStreams;
    co_await WriteFailure(stream, ReplyCodeFor(dialed.error()));
    co_return;
  }
  ConnPtr upstream = std::move(*dialed);

  // A connection made in process has no address of its own; the reply then names none.
  const Addr local = upstream->LocalAddr();
  const SocksAddr bound = local.address.empty() ? SocksAddr{kSocksAtypIPv4, "0.0.0.0", 0}
                                                : NetAddrToSocksAddr(local);
  SocksReply reply;
  reply.Rep = kSocksRepSucceeded;
  reply.HostType = bound.HostType;
  reply.BndHost = bound.Host;
  reply.BndPort = bound.Port;
  const auto w = co_await WriteSocksReply(*stream, reply);
  // Logged once the reply is on its way: the client waits for it, not for the log.
  if (dest.origin) Log("%s stream to %s via origin %s", opt->label, LogSafe(target), dest.dialAddr);
  else Log("%s stream to %s direct", opt->label, LogSafe(target));
  if (!w) {
    stream->Close();
    upstream->Close();
    co_return;
  }
  ++opt->counters->streams;
  if (dest.origin) ++opt->counters->originStreams;
  stream->SetDeadline(kNoDeadline);
  co_await CopyLoopTimeout(stream, upstream, opt->relayIdle);
}

}  // namespace

// Reads a two-byte big-endian length and that many bytes of JSON, then answers with a two-byte
// status in the same byte order. An error means that reading or writing failed; a refused cookie
// is a normal result that the caller must compare with kProxyStatusAccepted.
awaitable<Result<int>> ServerInitializeData(ConnPtr conn, const CookieChecker& check) {
  std::array<std::uint8_t, 2> len{};
  if (auto r = co_await ReadFull(*conn, asio::buffer(len)); !r) co_return Fail(r.error());
  // Bytes 0x01 0x2c give 300. Two bytes cap the buffer at 65535, whatever the client claims.
  std::string json(static_cast<std::size_t>(len[0] << 8 | len[1]), '\0');
  if (auto r = co_await ReadFull(*conn, asio::buffer(json)); !r) co_return Fail(r.error());

  // Stays in force when the text does not decode as a Cookie, so the client still gets an answer.
  int status = kProxyStatusUnknownCookie;
  if (auto cookie = DecodeJson<Cookie>(json)) status = check(*cookie);
  const std::array<std::uint8_t, 2> answer = {static_cast<std::uint8_t>(status >> 8),
                                              static_cast<std::uint8_t>(status)};
  if (auto w = co_await conn->Write(asio::buffer(answer)); !w) co_return Fail(*w.err);
  co_return status;
}

awaitable<void> ServeProxySession(ConnPtr carrier, PipelineOptions options) {
  // Shared ownership lets each stream task hold the options without copying them.
  const auto opt = std::make_shared<const PipelineOptions>(std::move(options));
  // A meek session's carrier is a pipe, which has no peer address; its label names it.
  const std::string remote = carrier->RemoteAddr().String();
  const std::string peer = remote.empty() ? std::string() : " from " + remote;

  carrier->SetDeadline(DeadlineIn(opt->handshakeTimeout));
  auto status = co_await ServerInitializeData(carrier, opt->checkCookie);
  if (!status || *status != kProxyStatusAccepted) {
    // A status means that the client was answered and refused; without one the exchange itself
    // broke, which does not count as a refusal.
    if (status) {
      ++opt->counters->refused;
      Log("%s session%s refused with status %d", opt->label, peer, *status);
    } else {
      Log("%s session%s failed its handshake: %s", opt->label, peer, status.error());
    }
    carrier->Close();
    co_return;
  }
  // An accepted session has no set length, so the handshake's limit must not stay on its carrier.
  carrier->SetDeadline(kNoDeadline);
  ++opt->counters->sessions;
  // Declared before the task group and the multiplexer, so it is destroyed after them.
  ActiveSession active(opt->counters);
  Log("%s session%s", opt->label, peer);

  // The session's tasks and its streams' end with the session: a stream outliving its carrier
  // has nothing left to relay to.
  auto tasks = std::make_shared<TaskGroup>(co_await CurrentExecutor());
  auto session = mux::NewServer(tasks, carrier);
  for (;;) {
    auto stream = co_await session->Accept();
    if (!stream) break;
    // ServeStream takes both captures by value, so its coroutine does not depend on this lambda
    // staying alive.
    tasks->Spawn([s = ConnPtr(std::move(*stream)), opt]() { return ServeStream(s, opt); });
  }
  carrier->Close();
  // Waiting here keeps the session counted as active, and its end unlogged, until its last task
  // has finished.
  co_await tasks->CancelAndWait();
  Log("%s session%s ended", opt->label, peer);
}

}  // namespace mv::refsvc
