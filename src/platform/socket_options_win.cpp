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

// Winsock's numbers for these options (Windows 10 1703 on for TCP_KEEPCNT), which the
// cross compiler's headers lack.
#ifndef TCP_MAXRT
#define TCP_MAXRT 5
#endif
#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16
#endif

void SetTcpLiveness(boost::asio::ip::tcp::socket& s, const TcpLiveness& liveness) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const auto ms = [](Duration d) {
    return static_cast<ULONG>(std::clamp<long long>(duration_cast<milliseconds>(d).count(), 1000,
                                                    24LL * 3600 * 1000));
  };
  tcp_keepalive values{1, ms(liveness.idle), ms(liveness.interval)};
  DWORD returned = 0;
  WSAIoctl(s.native_handle(), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
           nullptr);
  // Older systems refuse the count and send ten probes.
  const DWORD probes = static_cast<DWORD>(std::max(1, liveness.probes));
  setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char*>(&probes),
             sizeof probes);
  const DWORD maxRetransmit = static_cast<DWORD>(
      std::clamp<long long>(duration_cast<seconds>(liveness.userTimeout).count(), 1, 24LL * 3600));
  setsockopt(s.native_handle(), IPPROTO_TCP, TCP_MAXRT, reinterpret_cast<const char*>(&maxRetransmit),
             sizeof maxRetransmit);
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
