// Windows: keep-alive timing through the socket control code, as Winsock has no per-socket
// options for it before Windows 10.
#include "platform/socket_options.hpp"

#include <winsock2.h>
#include <mstcpip.h>

#include <algorithm>
#include <chrono>

namespace mv::platform {

void SetTcpKeepAlive(boost::asio::ip::tcp::socket& s, Duration period) {
  const auto ms = static_cast<ULONG>(std::clamp<long long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(period).count(), 1000, 24LL * 3600 * 1000));
  tcp_keepalive values{1, ms, ms};
  DWORD returned = 0;
  WSAIoctl(s.native_handle(), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
           nullptr);
}

bool ReadableNow(boost::asio::ip::tcp::socket& s) {
  WSAPOLLFD p{s.native_handle(), POLLRDNORM, 0};
  // A failed poll says "readable": the read that follows reports what is wrong.
  return WSAPoll(&p, 1, 0) != 0;
}

std::size_t MaxSendPerCall() { return 65536; }

void PrepareListener(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
  const BOOL on = TRUE;
  if (setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                 sizeof on) != 0) {
    ec.assign(WSAGetLastError(), boost::system::system_category());
  }
}

}  // namespace mv::platform
