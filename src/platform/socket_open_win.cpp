// Windows: sockets are inheritable when made. The programs this process starts get only the
// handles listed for them (run_program_win.cpp); this keeps the sockets from whatever else
// may start a program with every inheritable handle, such as the shell opening the browser.
#include "platform/socket_open.hpp"

#include <winsock2.h>
#include <windows.h>

namespace mv::platform {

namespace {

void NoInherit(SOCKET s) { SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0); }

}  // namespace

void OpenSocket(asio::ip::tcp::socket& s, const asio::ip::tcp& protocol, error_code& ec) {
  s.open(protocol, ec);
  if (!ec) NoInherit(s.native_handle());
}

void OpenSocket(asio::ip::tcp::acceptor& a, const asio::ip::tcp& protocol, error_code& ec) {
  a.open(protocol, ec);
  if (!ec) NoInherit(a.native_handle());
}

awaitable<std::tuple<error_code, asio::ip::tcp::socket>> AcceptSocket(asio::ip::tcp::acceptor& a) {
  auto [ec, peer] = co_await a.async_accept(use_tuple);
  if (!ec) NoInherit(peer.native_handle());
  co_return std::tuple{ec, std::move(peer)};
}

}  // namespace mv::platform
