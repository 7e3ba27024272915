// One HTTP/1.1 message at a time over a Conn: writing a request and reading a response on
// the client side (the building blocks of every transport), on Boost.Beast.
#pragma once

#include "net/conn.hpp"
#include "net/conn_stream.hpp"
#include "net/http_client.hpp"

#include <boost/beast/core/flat_buffer.hpp>

#include <functional>
#include <memory>

namespace mv::http {

// A Conn with a read buffer; bytes read ahead stay here for the next message.
class BufferedConn {
 public:
  explicit BufferedConn(ConnPtr c, std::size_t bufferSize = 4096);
  const ConnPtr& conn() const { return stream_.conn(); }
  ConnStream& stream() { return stream_; }
  boost::beast::flat_buffer& buffer() { return buf_; }
  // Takes the bytes read ahead out of the buffer.
  std::string TakeBuffered();

 private:
  ConnStream stream_;
  boost::beast::flat_buffer buf_;
};

using BufferedConnPtr = std::shared_ptr<BufferedConn>;

// Largest response header the client accepts.
inline constexpr std::size_t kMaxResponseHeaderBytes = 1 << 20;

// Writes `req` in origin form ("POST /path?q HTTP/1.1"), Host first, then the body framing
// (Content-Length, or chunked), then the header fields in their order, then the body.
awaitable<Result<void>> WriteRequest(ConnPtr c, const Request& req);

// Called once when a response body is finished with: `reusable` is true when it was read
// to its end and the connection may carry the next exchange.
using BodyDone = std::function<void(bool reusable)>;

// Reads one response (skipping 1xx interim responses) to a request of `method`. The body
// reads from `bc` on demand; Close before its end reports not reusable. Deadlines are those
// of the Conn below.
awaitable<Result<Response>> ReadResponse(BufferedConnPtr bc, std::string method,
                                         BodyDone done = {},
                                         std::size_t headerLimit = kMaxResponseHeaderBytes);

}  // namespace mv::http
