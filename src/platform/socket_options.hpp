// Socket options and states whose spelling differs between operating systems.
#pragma once

#include "base/time.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>

namespace mv::platform {

// Turns on TCP keep-alive probes every `period` once the connection is idle that long.
void SetTcpKeepAlive(boost::asio::ip::tcp::socket& s, Duration period);

// When a connection whose peer went silent (a path dropped without a reset) is given up.
// Keep-alive probes catch an idle connection, which has nothing in flight to time out;
// the user timeout catches one whose sent data stays unacknowledged. Neither changes what
// the peer receives.
struct TcpLiveness {
  Duration idle;         // without any received segment this long, probes start
  Duration interval;     // between probes
  int probes = 0;        // unanswered probes before the connection fails
  Duration userTimeout;  // how long sent data may stay unacknowledged
};

// Sets `liveness` on a connected socket. The system may honour part of it (Windows before
// version 10 counts its probes itself); what it refuses is left at its default.
void SetTcpLiveness(boost::asio::ip::tcp::socket& s, const TcpLiveness& liveness);

// Whether a read from `s` would return at once: bytes are queued, the peer has ended its
// stream, or the socket has failed. Asio's readiness wait does not look before it waits:
// it completes at the reactor's next event for the socket, which bytes or an end of stream
// that came earlier may never bring.
bool ReadableNow(boost::asio::ip::tcp::socket& s);

// The most bytes one send should hand a stream socket. Linux takes a whole buffer in one
// system call, and a relay's 256 KiB write is then one call, not four. Windows (as Wine
// runs it, at least) is given 64 KiB sends, as Asio gives them: an overlapped send of a
// larger buffer into a full socket did not complete, and a test's streams stalled.
std::size_t MaxSendPerCall();

// Readies an open listening socket before its bind. Linux: SO_REUSEADDR, so a restart binds
// a port whose old connections still linger. Windows does that by itself, and its
// SO_REUSEADDR would let another program bind the same port and take its connections:
// SO_EXCLUSIVEADDRUSE instead.
void PrepareListener(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec);

}  // namespace mv::platform
