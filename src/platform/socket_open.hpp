// Sockets that no program this process starts inherits. A child holding a copy of a
// listener keeps its port bound after this process ends (a browser the client opened would
// keep the proxy ports from the next run), and a copy of a connection keeps it open.
#pragma once

#include "base/error.hpp"
#include "base/loop.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <tuple>

namespace mv::platform {

// Opens `s` for `protocol`. Linux: close-on-exec from its creation, so a fork on another
// thread in between cannot carry it into a program (Asio opens without the flag). Windows:
// not inheritable.
void OpenSocket(asio::ip::tcp::socket& s, const asio::ip::tcp& protocol, error_code& ec);
void OpenSocket(asio::ip::tcp::acceptor& a, const asio::ip::tcp& protocol, error_code& ec);

// The next connection of `a`, its socket made the same way. Ends as Asio's async_accept
// does: when `a` closes, or the caller is cancelled, with operation_aborted.
awaitable<std::tuple<error_code, asio::ip::tcp::socket>> AcceptSocket(asio::ip::tcp::acceptor& a);

}  // namespace mv::platform
