#include "platform/socket_options.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <chrono>

namespace mv::platform {

void SetTcpKeepAlive(boost::asio::ip::tcp::socket& s, Duration period) {
  boost::system::error_code ignored;
  s.set_option(boost::asio::socket_base::keep_alive(true), ignored);
  // Rounded down to whole seconds but at least 1, since the kernel rejects 0: 1500 ms gives 1, and
  // so does 200 ms.
  int secs = static_cast<int>(
      std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(period).count()));
  int fd = s.native_handle();
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

namespace {

int WholeSeconds(Duration d) {
  return static_cast<int>(std::clamp<long long>(
      std::chrono::duration_cast<std::chrono::seconds>(d).count(), 1, INT_MAX));
}

}  // namespace

void SetTcpLiveness(boost::asio::ip::tcp::socket& s, const TcpLiveness& liveness) {
  boost::system::error_code ignored;
  s.set_option(boost::asio::socket_base::keep_alive(true), ignored);
  const int fd = s.native_handle();
  const int idle = WholeSeconds(liveness.idle);
  const int interval = WholeSeconds(liveness.interval);
  const int probes = std::max(1, liveness.probes);
  // With a user timeout set, Linux ends an idle connection by it rather than by the count:
  // at the first unanswered probe once the timeout has passed.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(liveness.userTimeout).count();
  const unsigned userTimeout = static_cast<unsigned>(std::clamp<long long>(ms, 1, UINT_MAX));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
}

bool ReadableNow(boost::asio::ip::tcp::socket& s) {
  pollfd p{s.native_handle(), POLLIN, 0};
  // A failed poll says "readable": the read that follows reports what is wrong.
  return ::poll(&p, 1, 0) != 0;
}

std::size_t MaxSendPerCall() { return static_cast<std::size_t>(INT_MAX); }

void PrepareListener(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
  acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
}

}  // namespace mv::platform
