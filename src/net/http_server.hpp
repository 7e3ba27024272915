// The HTTP/1.1 server side of the engine: one task per connection, keep-alive, handlers as
// coroutines with a streamed request body and a response writer that can stream, and hijack
// of the raw connection (for CONNECT).
#pragma once

#include "net/conn.hpp"
#include "net/http_client.hpp"
#include "net/tcp.hpp"
#include "net/tls.hpp"

#include <functional>
#include <memory>
#include <optional>

namespace mv::http {

class ServerConn;

class ResponseWriter {
 public:
  explicit ResponseWriter(std::shared_ptr<ServerConn> sc);
  ~ResponseWriter();
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // Fields to send; changes after the header went out have no effect.
  Header& header() { return header_; }
  // Sets the status (default 200); the header goes out with the first flush or at the end.
  void WriteHeader(int status);
  // Body bytes. Up to 4096 bytes are held back so that a short reply goes out with a
  // Content-Length; beyond that (or at Flush) the header is sent and the body streams,
  // chunked unless the handler set Content-Length.
  awaitable<Result<void>> Write(asio::const_buffer b);
  awaitable<Result<void>> Write(std::string_view s) { return Write(asio::buffer(s.data(), s.size())); }
  // Sends what is held back now (long polls, downloads).
  awaitable<Result<void>> Flush();
  // Takes the raw connection: nothing more is written by the server and the connection
  // is not served further. Bytes the server had read past the request header are read
  // first from the returned Conn. Fails once the header has gone out.
  Result<ConnPtr> Hijack();

  // Gives up a reply whose source failed part way: the connection is closed instead of
  // ending the body, so that the client sees the cut rather than a complete reply.
  void Abort();

  // Sends what the handler left unsent; the server calls it when the handler returns.
  awaitable<Result<void>> Finish();

  bool headerSent() const { return headerSent_; }
  int status() const { return status_; }

 private:
  friend class ServerConn;
  awaitable<Result<void>> sendHeader(bool final);

  std::shared_ptr<ServerConn> sc_;
  Header header_;
  int status_ = 200;
  bool headerSent_ = false;
  bool chunked_ = false;
  bool bodyAllowed_ = true;
  bool hijacked_ = false;
  std::int64_t declared_ = -1;  // Content-Length set by the handler
  std::int64_t written_ = 0;
  std::string held_;
  std::optional<Error> err_;
};

// A handler answers one request. Whatever it leaves unsent goes out when it returns; an
// unread request body is drained (or the connection closed) before the next request.
using Handler = std::function<awaitable<void>(ResponseWriter& w, Request& r)>;

// A peer that connects and sends nothing, or half a request head or body, holds a
// descriptor and a task; these bound how long (docs/http.md says why these values).
inline constexpr Duration kReadHeaderTimeout = std::chrono::seconds(30);
inline constexpr Duration kIdleTimeout = std::chrono::seconds(120);
inline constexpr Duration kBodyIdleTimeout = std::chrono::seconds(60);

struct ServerOptions {
  std::size_t maxHeaderBytes = 1 << 20;
  // Time to read a request head: from the connection's start for the first request, from
  // the head's first byte for later ones; zero: none. Bodies (bound by the two limits
  // below) and hijacked connections are not bound by it.
  Duration readHeaderTimeout = kReadHeaderTimeout;
  // Time a kept-alive connection may wait for the first byte of its next request; zero:
  // the header limit applies from the end of the previous response instead.
  Duration idleTimeout = kIdleTimeout;
  // Time to read a whole request body, from the first read of it (by the handler, or by
  // the server draining what the handler left); zero: none. For servers whose bodies are
  // small: a body that trickles in is then cut like a slow head.
  Duration readBodyTimeout = Duration::zero();
  // Longest wait for more of a request body while it is read; zero: none. A body relayed
  // elsewhere may take long as a whole, but one that stops is cut.
  Duration bodyIdleTimeout = kBodyIdleTimeout;
  // The accept loop's pause when the process is out of descriptors.
  AcceptBackoff acceptBackoff;
  // When set, every connection is TLS with this server context (HTTPS).
  TlsContext tls;
  Duration tlsHandshakeTimeout = std::chrono::seconds(10);
};

// Accepts from `listener` until it is closed and serves every connection on its own task.
// Once the listener is closed, the connections still being served are cancelled, and this
// returns (the listener's error, of kind closed) when they have ended.
awaitable<Result<void>> Serve(std::shared_ptr<TcpListener> listener, Handler handler,
                              ServerOptions opt = {});
// Serves the requests of one connection (TLS first when the options say so).
awaitable<void> ServeConn(ConnPtr c, Handler handler, ServerOptions opt = {});

// Writes a complete short reply: `status`, Content-Type "text/plain; charset=utf-8" and
// `text` followed by a line feed, as Go's http.Error does.
awaitable<void> ErrorReply(ResponseWriter& w, std::string text, int status);

// The reason phrase of a status ("Not Found"), or empty.
std::string_view StatusText(int status);

}  // namespace mv::http
