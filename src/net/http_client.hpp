// The HTTP/1.1 client side of the engine: requests, responses, the round-tripper interface,
// and a client with a whole-request time limit and form posts. Every HTTP role of the
// program goes through these types; nothing else writes HTTP by hand.
#pragma once

#include "base/error.hpp"
#include "base/loop.hpp"
#include "base/time.hpp"
#include "net/http_body.hpp"
#include "net/url.hpp"

#include <boost/beast/http/fields.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace mv::http {

// Header fields in the order they were added; lookup ignores letter case.
using Header = boost::beast::http::fields;

struct Request {
  std::string method = "GET";
  Url url;
  // The Host header; empty: the URL's host. (A Host entry in `header` is ignored.)
  std::string host;
  Header header;

  // The outgoing body: bytes that every attempt re-reads from their start ...
  std::shared_ptr<const std::string> body;
  // ... or a stream read once. A server hands a request's incoming body here (never null
  // there; empty when the request has none).
  BodyPtr bodyStream;
  // Length of `bodyStream`; -1 when unknown, which sends it chunked.
  std::int64_t contentLength = -1;
  // Send the body chunked even though its length is known; an empty body then goes as the
  // terminating zero-length chunk alone.
  bool chunked = false;

  // The whole request (connect, write, response headers and body) must end by then.
  TimePoint deadline = kNoDeadline;

  // Server side: the request target as sent, the HTTP version (10 or 11) and the peer.
  std::string target;
  int version = 11;
  std::string remoteAddr;

  // A request for `method` and `url` ("parse ..." errors for a bad URL, "net/http: invalid
  // method %q" for a bad method).
  static Result<Request> New(std::string_view method, std::string_view url,
                             std::shared_ptr<const std::string> body = nullptr);

  // The Host header this request is sent with.
  const std::string& HostHeader() const { return host.empty() ? url.host : host; }
  // The client asked to close the connection after this exchange.
  bool WantsClose() const;
};

struct Response {
  int status = 0;
  std::string reason;  // "OK"
  int version = 11;
  Header header;
  // From Content-Length; -1 when the body is chunked or runs to the end of the connection.
  std::int64_t contentLength = -1;
  // Never null; read it to its end (or close it) so the connection can be reused.
  BodyPtr body;

  // "200 OK"
  std::string Status() const;
  // The server will close the connection after this response ("Connection: close", or
  // HTTP/1.0 without keep-alive).
  bool WantsClose() const;
};

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // Sends one request and reads the response headers; the body stays to be read.
  virtual awaitable<Result<Response>> RoundTrip(Request& req) = 0;
};

using RoundTripperPtr = std::shared_ptr<RoundTripper>;

// A client over any round tripper with a time limit for whole requests (headers and body).
class Client {
 public:
  explicit Client(RoundTripperPtr rt, Duration timeout = Duration::zero())
      : rt_(std::move(rt)), timeout_(timeout) {}

  awaitable<Result<Response>> Do(Request& req);
  // POSTs `form` as application/x-www-form-urlencoded (names in ascending order).
  awaitable<Result<Response>> PostForm(std::string url, Values form);

 private:
  RoundTripperPtr rt_;
  Duration timeout_;
};

}  // namespace mv::http
