#include "platform/socket_open.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace mv::platform {

namespace {

template <class Socket>
void Open(Socket& s, const asio::ip::tcp& protocol, error_code& ec) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) {
    ec.assign(errno, asio::error::get_system_category());
    return;
  }
  s.assign(protocol, fd, ec);
  if (ec) ::close(fd);
}

}  // namespace

void OpenSocket(asio::ip::tcp::socket& s, const asio::ip::tcp& protocol, error_code& ec) { Open(s, protocol, ec); }

void OpenSocket(asio::ip::tcp::acceptor& a, const asio::ip::tcp& protocol, error_code& ec) { Open(a, protocol, ec); }

// accept4 gives the flag at once, where Asio's accept would leave a moment without it. The
// acceptor is non-blocking, so a try with nothing waiting returns at once, and the wait for
// the next connection is Asio's.
awaitable<std::tuple<error_code, asio::ip::tcp::socket>> AcceptSocket(asio::ip::tcp::acceptor& a) {
  asio::ip::tcp::socket peer(a.get_executor());
  error_code ec;
  if (!a.non_blocking()) a.non_blocking(true, ec);
  while (!ec) {
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    const int fd = ::accept4(a.native_handle(), reinterpret_cast<sockaddr*>(&from), &fromLen, SOCK_CLOEXEC);
    if (fd >= 0) {
      peer.assign(from.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
      if (ec) ::close(fd);
      break;
    }
    const int err = errno;
    // A connection its peer gave up before it was taken is passed over, as Asio does.
    if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      ec.assign(err, asio::error::get_system_category());
      break;
    }
    std::tie(ec) = co_await a.async_wait(asio::socket_base::wait_read, use_tuple);
  }
  co_return std::tuple{ec, std::move(peer)};
}

}  // namespace mv::platform
