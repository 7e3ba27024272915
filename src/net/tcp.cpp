#include "net/tcp.hpp"

#include "net/host_port.hpp"
#include "net/name_lookup.hpp"
#include "platform/socket_open.hpp"
#include "platform/socket_options.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <optional>

namespace mv {

std::string EndpointString(const asio::ip::tcp::endpoint& ep) {
  return JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

namespace {
Addr LocalOf(const asio::ip::tcp::socket& s) {
  error_code ec;
  auto ep = s.local_endpoint(ec);
  return ec ? Addr{"tcp", ""} : Addr{"tcp", EndpointString(ep)};
}
Addr RemoteOf(const asio::ip::tcp::socket& s) {
  error_code ec;
  auto ep = s.remote_endpoint(ec);
  return ec ? Addr{"tcp", ""} : Addr{"tcp", EndpointString(ep)};
}

// An address literal with a port number needs no lookup. Asio's resolver runs every lookup,
// a literal's too, on a thread of its own, and the hand-offs there and back cost a dial on
// loopback more than the connect itself. Whatever else getaddrinfo accepts (names,
// service names, the old shorthand forms such as "127.1", zone suffixes) still goes to it.
std::optional<asio::ip::tcp::resolver::results_type> LiteralEndpoint(const HostPort& hp) {
  if (hp.host.find('%') != std::string::npos || hp.port.empty() || hp.port.size() > 5 ||
      !std::all_of(hp.port.begin(), hp.port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const unsigned long port = std::stoul(hp.port);
  error_code ec;
  const auto addr = asio::ip::make_address(hp.host, ec);
  if (ec || port > 65535) return std::nullopt;
  return asio::ip::tcp::resolver::results_type::create(
      asio::ip::tcp::endpoint(addr, static_cast<std::uint16_t>(port)), hp.host, hp.port);
}

}  // namespace

// ex_ is taken before sock_ moves the socket away, and both addresses are read once here because a
// closed socket can no longer report them.
TcpConn::TcpConn(asio::ip::tcp::socket s)
    : ex_(s.get_executor()),
      sock_(std::move(s)),
      local_(LocalOf(sock_)),
      remote_(RemoteOf(sock_)),
      rd_(ex_),
      wr_(ex_) {
  error_code ignored;
  // Small writes go out at once instead of waiting for earlier data to be acknowledged. A refusal
  // of the option is no reason to fail.
  sock_.set_option(asio::ip::tcp::no_delay(true), ignored);
}

// The order of the tests decides the kind: an abort by the deadline is a timeout even if Close
// came too, other failures after Close are closed, and end of stream stays unwrapped. The rest
// gain a prefix of the form "read tcp local->remote: ".
Error TcpConn::errorOf(const error_code& ec, bool timed_out, std::string_view op) const {
  if (timed_out && ec == asio::error::operation_aborted) return Error::Timeout();
  if (closed_) return Error::Closed();
  Error e = Error::FromCode(ec);
  if (e.kind == ErrorKind::eof) return e;
  return e.Wrap(std::string(op) + " tcp " + local_.address + "->" + remote_.address + ": ");
}

awaitable<Result<std::size_t>> TcpConn::Read(asio::mutable_buffer b) {
  // Keeps the object alive across the wait, even if the caller drops its last reference meanwhile.
  auto self = shared_from_this();
  if (closed_) co_return Fail(Error::Closed());
  if (rd_.Passed()) co_return Fail(Error::Timeout());
  if (b.size() == 0) co_return std::size_t{0};
  OpDeadline::Op op(rd_, co_await CurrentCancellationSlot());
  auto [ec, n] =
      co_await sock_.async_read_some(b, asio::bind_cancellation_slot(op.slot(), use_tuple));
  if (!ec) co_return n;
  co_return Fail(errorOf(ec, op.timed_out(), "read"));
}

awaitable<Result<void>> TcpConn::WaitReadable() {
  auto self = shared_from_this();
  if (closed_) co_return Fail(Error::Closed());
  if (rd_.Passed()) co_return Fail(Error::Timeout());
  if (platform::ReadableNow(sock_)) co_return Result<void>{};
  OpDeadline::Op op(rd_, co_await CurrentCancellationSlot());
  auto [ec] = co_await sock_.async_wait(asio::socket_base::wait_read,
                                        asio::bind_cancellation_slot(op.slot(), use_tuple));
  if (!ec) co_return Result<void>{};
  co_return Fail(errorOf(ec, op.timed_out(), "read"));
}

awaitable<WriteResult> TcpConn::Write(asio::const_buffer b) {
  auto self = shared_from_this();
  if (closed_) co_return WriteResult{0, Error::Closed()};
  if (wr_.Passed()) co_return WriteResult{0, Error::Timeout()};
  OpDeadline::Op op(wr_, co_await CurrentCancellationSlot());
  // As much per system call as the platform takes well: asio::transfer_all hands the
  // socket at most 64 KiB at a time, which cut a 256 KiB relay write into four on Linux.
  auto all = [max = platform::MaxSendPerCall()](const error_code& ec, std::size_t) {
    return ec ? std::size_t{0} : max;
  };
  auto [ec, n] = co_await asio::async_write(sock_, b, all,
                                            asio::bind_cancellation_slot(op.slot(), use_tuple));
  if (!ec) co_return WriteResult{n, std::nullopt};
  co_return WriteResult{n, errorOf(ec, op.timed_out(), "write")};
}

void TcpConn::Close() {
  if (closed_) return;
  closed_ = true;
  error_code ignored;
  sock_.close(ignored);  // pending operations complete as aborted, reported as closed
}

// closed_ stays false, so Read goes on working.
void TcpConn::CloseWrite() {
  error_code ignored;
  sock_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

awaitable<Result<std::shared_ptr<TcpConn>>> DialTcp(std::string_view hostport, Duration timeout) {
  auto ex = co_await asio::this_coro::executor;
  std::string what = "dial tcp " + std::string(hostport) + ": ";
  auto hp = SplitHostPort(hostport);
  if (!hp) co_return Fail(hp.error().Wrap("dial tcp: "));

  // The time limit's handler may already be queued when the dial ends (a timer and the
  // connect that both became ready in one turn, as after the machine slept), and run once
  // this frame is gone: what it touches lives on with it.
  struct LimitState {
    asio::cancellation_signal cancel;
    bool timedOut = false;
    bool done = false;
  };
  const auto state = std::make_shared<LimitState>();
  struct Done {
    LimitState& s;
    ~Done() { s.done = true; }  // however the frame ends, returned or destroyed
  } done{*state};
  // One signal cancels whichever step (resolve or connect) is running when time is up, or
  // when the caller is cancelled (its owner ending it). Asio clears the caller's slot each
  // time one of its operations completes, so each step forwards it anew.
  asio::cancellation_signal& cancel = state->cancel;
  struct Forward {
    asio::cancellation_slot outer;
    asio::cancellation_signal& to;
    void Arm() {
      if (outer.is_connected())
        outer.assign([&to = to](asio::cancellation_type t) { to.emit(t); });
    }
    ~Forward() {
      if (outer.is_connected()) outer.clear();
    }
  };
  const asio::cancellation_slot outer = co_await CurrentCancellationSlot();
  Forward forward{outer, cancel};
  asio::steady_timer limit(ex);
  const bool& timed_out = state->timedOut;
  if (timeout > Duration::zero()) {
    limit.expires_after(timeout);
    limit.async_wait([state](error_code ec) {
      if (ec || state->done) return;
      state->timedOut = true;
      state->cancel.emit(asio::cancellation_type::terminal);
    });
  }
  auto failed = [&](const error_code& ec) {
    limit.cancel();
    if (timed_out) return Fail(Error::Timeout().Wrap(what));
    return Fail(Error::FromCode(ec).Wrap(what));
  };

  auto results = LiteralEndpoint(*hp);
  if (!results) {
    forward.Arm();
    auto [rec, resolved] = co_await AsyncLookupTcp(
        ex, hp->host, hp->port, asio::bind_cancellation_slot(cancel.slot(), use_tuple));
    if (rec || timed_out) co_return failed(rec ? rec : asio::error::operation_aborted);
    results = std::move(resolved);
  }

  // Each address in turn, as asio::async_connect tries them, but on a socket of our own
  // opening: Asio's would be inherited by the programs this process starts.
  asio::ip::tcp::socket sock(ex);
  error_code cec = asio::error::not_found;
  for (const auto& entry : *results) {
    error_code ignored;
    sock.close(ignored);
    platform::OpenSocket(sock, entry.endpoint().protocol(), cec);
    if (cec) continue;
    forward.Arm();
    std::tie(cec) =
        co_await sock.async_connect(entry.endpoint(), asio::bind_cancellation_slot(cancel.slot(), use_tuple));
    if (!cec || timed_out || cec == asio::error::operation_aborted) break;
  }
  if (cec || timed_out) co_return failed(cec ? cec : asio::error::operation_aborted);
  limit.cancel();
  platform::SetTcpKeepAlive(sock, kTcpKeepAlivePeriod);
  co_return TcpConn::Make(std::move(sock));
}

Result<std::shared_ptr<TcpListener>> TcpListener::Listen(const Executor& ex,
                                                         std::string_view hostport) {
  std::string what = "listen tcp " + std::string(hostport) + ": ";
  auto hp = SplitHostPort(hostport);
  if (!hp) return Fail(hp.error().Wrap("listen tcp: "));
  error_code ec;
  asio::ip::address addr;
  if (hp->host.empty()) {
    addr = asio::ip::address_v4::any();
  } else if (hp->host == "localhost") {
    addr = asio::ip::address_v4::loopback();
  } else {
    addr = asio::ip::make_address(hp->host, ec);
    if (ec) return Fail(ErrorKind::other, what + "invalid IP address " + hp->host);
  }
  unsigned long port = 0;
  try {
    port = std::stoul(hp->port);
  } catch (...) {
    port = 65536;
  }
  if (port > 65535) return Fail(ErrorKind::other, what + "invalid port " + hp->port);
  asio::ip::tcp::endpoint ep(addr, static_cast<std::uint16_t>(port));
  asio::ip::tcp::acceptor acc(ex);
  platform::OpenSocket(acc, ep.protocol(), ec);
  if (!ec) platform::PrepareListener(acc, ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Error::FromCode(ec).Wrap(what));
  return std::make_shared<TcpListener>(std::move(acc));
}

TcpListener::TcpListener(asio::ip::tcp::acceptor a) : acc_(std::move(a)) {
  error_code ec;
  auto ep = acc_.local_endpoint(ec);
  local_ = Addr{"tcp", ec ? "" : EndpointString(ep)};
}

std::uint16_t TcpListener::port() const {
  error_code ec;
  auto ep = acc_.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

awaitable<Result<std::shared_ptr<TcpConn>>> TcpListener::Accept() {
  auto self = shared_from_this();
  if (closed_) co_return Fail(Error::Closed());
  auto [ec, sock] = co_await platform::AcceptSocket(acc_);
  if (closed_) co_return Fail(Error::Closed());
  if (ec) co_return Fail(Error::FromCode(ec).Wrap("accept tcp " + local_.address + ": "));
  platform::SetTcpKeepAlive(sock, kTcpKeepAlivePeriod);
  co_return TcpConn::Make(std::move(sock));
}

void TcpListener::Close() {
  if (closed_) return;
  closed_ = true;
  error_code ignored;
  acc_.close(ignored);
}

}  // namespace mv
