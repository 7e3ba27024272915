// TCP connections, dialing with a time limit, and listening.
#pragma once

#include "net/conn.hpp"
#include "net/deadline.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <string_view>

namespace mv {

// How often an idle connection is probed (the usual default of Go-style dialers).
inline constexpr Duration kTcpKeepAlivePeriod = std::chrono::seconds(15);

class TcpConn final : public Conn {
 public:
  explicit TcpConn(asio::ip::tcp::socket s);
  static std::shared_ptr<TcpConn> Make(asio::ip::tcp::socket s) {
    return std::make_shared<TcpConn>(std::move(s));
  }

  Executor get_executor() const override { return ex_; }
  awaitable<Result<std::size_t>> Read(asio::mutable_buffer b) override;
  awaitable<Result<void>> WaitReadable() override;
  awaitable<WriteResult> Write(asio::const_buffer b) override;
  void Close() override;
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }
  void SetReadDeadline(TimePoint t) override { rd_.Set(t); }
  void SetWriteDeadline(TimePoint t) override { wr_.Set(t); }

  // Half-close: the peer reads end of stream, we can still read.
  void CloseWrite();
  asio::ip::tcp::socket& socket() { return sock_; }

 private:
  Error errorOf(const error_code& ec, bool timed_out, std::string_view op) const;

  Executor ex_;
  asio::ip::tcp::socket sock_;
  Addr local_, remote_;
  OpDeadline rd_, wr_;
  bool closed_ = false;
};

// Connects to "host:port" (a name is resolved; each address is tried in turn) within
// `timeout` (zero: no limit); the caller's cancellation ends it as the limit does, in either
// step. Keep-alive is on. Errors read like
// "dial tcp 127.0.0.1:9: connection refused".
awaitable<Result<std::shared_ptr<TcpConn>>> DialTcp(std::string_view hostport,
                                                   Duration timeout = Duration::zero());

// The pause of an accept loop after an error that may pass (out of descriptors): `first`,
// doubled after each further such error in a row, at most `max`. A loop that owns the
// connections it accepted cuts the pause short when one of them ends, since its descriptor
// is then free.
struct AcceptBackoff {
  Duration first = std::chrono::milliseconds(5);
  Duration max = std::chrono::seconds(1);

  Duration Next(Duration last) const { return last == Duration::zero() ? first : std::min(last * 2, max); }
};

class TcpListener : public std::enable_shared_from_this<TcpListener> {
 public:
  // Listens on "host:port" (port 0: the system picks one).
  static Result<std::shared_ptr<TcpListener>> Listen(const Executor& ex, std::string_view hostport);

  explicit TcpListener(asio::ip::tcp::acceptor a);
  // The next connection; after Close an error of kind closed. Accepted connections have
  // keep-alive on. Errors that may pass (out of descriptors) are marked temporary.
  awaitable<Result<std::shared_ptr<TcpConn>>> Accept();
  void Close();
  Addr LocalAddr() const { return local_; }
  std::uint16_t port() const;

 private:
  asio::ip::tcp::acceptor acc_;
  Addr local_;
  bool closed_ = false;
};

std::string EndpointString(const asio::ip::tcp::endpoint& ep);

}  // namespace mv
