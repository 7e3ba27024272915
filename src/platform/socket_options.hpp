// Socket options whose spelling differs between operating systems.
#pragma once

#include "base/time.hpp"

#include <boost/asio/ip/tcp.hpp>

namespace mv::platform {

// Turns on TCP keep-alive probes every `period` once the connection is idle that long.
void SetTcpKeepAlive(boost::asio::ip::tcp::socket& s, Duration period);

}  // namespace mv::platform
