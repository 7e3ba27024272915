// Connected loopback TCP pairs for tests.
#pragma once

#include "net/tcp.hpp"

#include <utility>

namespace mvtest {

// A connected pair {dialer's end, acceptor's end} over 127.0.0.1.
mv::awaitable<std::pair<std::shared_ptr<mv::TcpConn>, std::shared_ptr<mv::TcpConn>>> TcpPair();

}  // namespace mvtest
