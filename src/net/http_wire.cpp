/*
 * Writes requests to a connection, reads response heads back, and classifies transfer codings for
 * client and server alike. WriteRequest chooses the framing line, has RequestHead build the head
 * around it, then sends the body in that framing. ReadResponse parses heads through the
 * BufferedConn, whose buffer may already hold body bytes after the head, so later reads must go
 * through the same object. It then hands parser, connection and completion callback to the body
 * object that the caller reads.
 */
#include "net/http_wire.hpp"

#include "base/printf.hpp"
#include "net/http_parsed_body.hpp"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>

#include <array>

namespace mv::http {
namespace beast_http = boost::beast::http;

BufferedConn::BufferedConn(ConnPtr c, std::size_t bufferSize) : stream_(std::move(c)) {
  // Reads ask for what fits in the free capacity, so this bounds each read from the Conn.
  buf_.reserve(bufferSize);
}

// The bytes are copied out before consume, which invalidates the buffer's data. Afterwards the
// caller holds the only copy and must deliver it ahead of further reads, as Hijack does through
// ReplayConn.
std::string BufferedConn::TakeBuffered() {
  auto s = boost::beast::buffers_to_string(buf_.data());
  buf_.consume(buf_.size());
  return s;
}

namespace detail {

namespace {

class FieldErrorCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "mv.http"; }
  std::string message(int) const override { return "header field too large"; }
};

}  // namespace

// Error categories compare by address and an error_code keeps only a pointer, so there must be one
// category object that outlives each code. The value is 1 because 0 would read as success.
error_code FieldTooLarge() {
  static const FieldErrorCategory category;
  return {1, category};
}

// Transport's StaleConnError recognises a dropped kept connection by the eof kind or the exact
// text "unexpected EOF"; changing either here would stop its retry.
Error HttpReadError(const error_code& ec, std::string_view peer, std::size_t headerLimit) {
  if (ec == FieldTooLarge())
    return Error::Other(Sprintf("net/http: %s header field exceeded %d bytes; aborted",
                                std::string(peer), kMaxFieldBytes));
  // Numeric values mean something only within their category, so the cast to the Beast enum has to
  // wait for this check.
  if (ec.category() == beast_http::make_error_code(beast_http::error::end_of_stream).category()) {
    switch (static_cast<beast_http::error>(ec.value())) {
      case beast_http::error::end_of_stream:
        return Error::Eof();
      case beast_http::error::partial_message:
        return Error::Other("unexpected EOF");
      case beast_http::error::header_limit:
        return Error::Other(Sprintf("net/http: %s headers exceeded %d bytes; aborted",
                                    std::string(peer), headerLimit));
      case beast_http::error::body_limit:
        return Error::Other(Sprintf("malformed HTTP %s: Content-Length too large", std::string(peer)));
      default:
        return Error{ErrorKind::other, Sprintf("malformed HTTP %s: %s", std::string(peer), ec.message()),
                     0, ec};
    }
  }
  return Error::FromCode(ec);
}

// Repeated fields are joined in order, since together they form one list: "gzip" followed by
// "chunked" gives "gzip, chunked".
std::string TransferCodings(const Header& h) {
  std::string all;
  for (const auto& f : h) {
    if (f.name() != beast_http::field::transfer_encoding) continue;
    if (!all.empty()) all += ", ";
    all.append(f.value());
  }
  return all;
}

// Only a single "chunked" can be decoded. "gzip, chunked" has a findable end but an unknown
// coding, so it is unsupported; "chunked, gzip" and "chunked, chunked" are invalid.
TransferFraming FramingOf(const Header& h) {
  if (h.find(beast_http::field::transfer_encoding) == h.end()) return TransferFraming::none;
  // With both fields present the two lengths could disagree about where the body ends, so neither
  // is used.
  if (h.find(beast_http::field::content_length) != h.end()) return TransferFraming::invalid;
  // A list in the fields' order; empty elements do not count (RFC 9110 5.6.1).
  const std::string all = TransferCodings(h);
  int codings = 0, chunked = 0;
  bool lastChunked = false;
  // At the last element find returns npos, min clamps it to the size, and at becomes size + 1,
  // which ends the loop. An empty value takes one pass, counts no coding and ends up invalid.
  for (std::size_t at = 0; at <= all.size();) {
    std::size_t end = std::min(all.find(',', at), all.size());
    std::string_view coding(all.data() + at, end - at);
    while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
    while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
    at = end + 1;
    if (coding.empty()) continue;
    ++codings;
    lastChunked = boost::beast::iequals(coding, "chunked");
    if (lastChunked) ++chunked;
  }
  if (!lastChunked || chunked != 1) return TransferFraming::invalid;
  return codings == 1 ? TransferFraming::chunked : TransferFraming::unsupported;
}

}  // namespace detail

namespace {

// A line break inside a value would end the field early and let the rest pass as further header
// lines.
bool ValidFieldValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool ValidTarget(std::string_view t) {
  return std::none_of(t.begin(), t.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and wrongly count as control
    // characters without this cast.
    auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7f;
  });
}

// The framing argument is either empty or a complete line with its CRLF, as it is inserted
// unchanged.
Result<std::string> RequestHead(const Request& req, std::string_view framing) {
  auto target = req.url.RequestURI();
  if (!ValidTarget(target))
    return Fail(ErrorKind::other, "net/http: can't write control character in Request.URL");
  const auto& host = req.HostHeader();
  if (!ValidFieldValue(host) || host.find(' ') != std::string::npos)
    return Fail(ErrorKind::other, "http: invalid Host header");
  std::string head = req.method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
  head += framing;
  for (const auto& f : req.header) {
    auto name = f.name();
    // Host and framing are already in the head; copying these fields too could send duplicates or
    // a length that contradicts the body.
    if (name == beast_http::field::host || name == beast_http::field::content_length ||
        name == beast_http::field::transfer_encoding)
      continue;
    if (!ValidFieldValue(f.value()))
      return Fail(ErrorKind::other,
                  Sprintf("net/http: invalid header field value for %q", std::string(f.name_string())));
    head.append(f.name_string()).append(": ").append(f.value()).append("\r\n");
  }
  head += "\r\n";
  return head;
}

awaitable<Result<void>> WriteAll(ConnPtr c, std::string_view data) {
  auto w = co_await c->Write(asio::buffer(data.data(), data.size()));
  if (!w) co_return Fail(*w.err);
  co_return Result<void>{};
}

// The size is in hexadecimal: 4096 bytes give "1000". Callers must not pass 0, because a zero-size
// chunk ends the body.
std::string ChunkHead(std::size_t n) { return Sprintf("%x\r\n", n); }

bool MethodExpectsBody(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

}  // namespace

// An error can come after part of the request has gone out, so the caller must then close the
// connection, as RoundTrip does. A body stream is consumed here but not closed.
awaitable<Result<void>> WriteRequest(ConnPtr c, const Request& req) {
  // Small bodies go out in the same write as the head.
  constexpr std::size_t kJoinLimit = 64 * 1024;
  if (!req.bodyStream) {
    std::size_t len = req.body ? req.body->size() : 0;
    std::string_view bytes = req.body ? std::string_view(*req.body) : std::string_view{};
    std::string framing;
    // A bodiless POST, PUT or PATCH still announces "Content-Length: 0", while a bodiless GET
    // sends no framing line.
    if (req.chunked) framing = "Transfer-Encoding: chunked\r\n";
    else if (req.body || MethodExpectsBody(req.method)) framing = Sprintf("Content-Length: %d\r\n", len);
    auto head = RequestHead(req, framing);
    if (!head) co_return Fail(head.error());
    std::string out = std::move(*head);
    if (req.chunked) {
      if (len > 0) {
        out += ChunkHead(len);
        if (len <= kJoinLimit) {
          out.append(bytes).append("\r\n0\r\n\r\n");
          co_return co_await WriteAll(c, out);
        }
        if (auto r = co_await WriteAll(c, out); !r) co_return r;
        if (auto r = co_await WriteAll(c, bytes); !r) co_return r;
        co_return co_await WriteAll(c, "\r\n0\r\n\r\n");
      }
      out += "0\r\n\r\n";
      co_return co_await WriteAll(c, out);
    }
    if (len <= kJoinLimit) {
      out.append(bytes);
      co_return co_await WriteAll(c, out);
    }
    if (auto r = co_await WriteAll(c, out); !r) co_return r;
    co_return co_await WriteAll(c, bytes);
  }

  // A negative contentLength means the length is unknown, which only chunked framing can express.
  bool chunked = req.chunked || req.contentLength < 0;
  std::string framing = chunked ? std::string("Transfer-Encoding: chunked\r\n")
                                : Sprintf("Content-Length: %d\r\n", req.contentLength);
  auto head = RequestHead(req, framing);
  if (!head) co_return Fail(head.error());
  if (auto r = co_await WriteAll(c, *head); !r) co_return r;
  std::array<char, 32 * 1024> buf;
  std::int64_t sent = 0;
  for (;;) {
    auto n = co_await req.bodyStream->Read(asio::buffer(buf));
    if (!n) {
      if (!n.error().Is(ErrorKind::eof)) co_return Fail(n.error());
      break;
    }
    // An empty read is not the end of the stream; written as a chunk it would terminate the body
    // early.
    if (*n == 0) continue;
    // Checked before the write, so that surplus bytes never reach the server, which would take
    // them for the start of another request.
    if (!chunked && sent + static_cast<std::int64_t>(*n) > req.contentLength)
      co_return Fail(ErrorKind::other, Sprintf("http: ContentLength=%d with Body length %d",
                                               req.contentLength, sent + static_cast<std::int64_t>(*n)));
    sent += static_cast<std::int64_t>(*n);
    std::string piece = chunked ? ChunkHead(*n) : std::string();
    piece.append(buf.data(), *n);
    if (chunked) piece += "\r\n";
    if (auto r = co_await WriteAll(c, piece); !r) co_return r;
  }
  if (chunked) co_return co_await WriteAll(c, "0\r\n\r\n");
  // The head promised more than was sent and the server still waits for it, so this connection
  // cannot carry another request.
  if (sent != req.contentLength)
    co_return Fail(ErrorKind::other,
                   Sprintf("http: ContentLength=%d with Body length %d", req.contentLength, sent));
  co_return Result<void>{};
}

// On failure the done callback is dropped without being called, so closing the connection is left
// to the caller.
awaitable<Result<Response>> ReadResponse(BufferedConnPtr bc, std::string method, BodyDone done,
                                         std::size_t headerLimit) {
  using Parser = detail::ParsedBody<false>::Parser;
  // Interim (1xx) responses are skipped; a server may send a few.
  for (int interim = 0;; ++interim) {
    // A parser handles one message, so each interim response needs a fresh one.
    auto p = std::make_unique<Parser>(headerLimit);
    // A reply to HEAD may announce a length but carries no body; without skip the parser would
    // wait for those bytes.
    if (method == "HEAD") p->skip(true);
    auto [ec, n] = co_await beast_http::async_read_header(bc->stream(), bc->buffer(), *p, use_tuple);
    (void)n;
    if (ec) co_return Fail(detail::HttpReadError(ec, "server response", headerLimit));
    int status = p->get().result_int();
    // 101 counts as final, because what follows it is no longer an HTTP response.
    if (status >= 100 && status < 200 && status != 101) {
      // Five interim responses are skipped, with interim running from 0 to 4; the sixth fails.
      if (interim >= 5) co_return Fail(ErrorKind::other, "net/http: too many 1xx informational responses");
      continue;
    }
    // A body still in a coding the engine cannot undo would reach the reader as if it were
    // the content itself.
    const auto framing = detail::FramingOf(p->get());
    if (framing != detail::TransferFraming::none && framing != detail::TransferFraming::chunked)
      co_return Fail(ErrorKind::other,
                     Sprintf("unsupported transfer encoding: %q", detail::TransferCodings(p->get())));
    Response r;
    r.status = status;
    r.reason = std::string(p->get().reason());
    r.version = static_cast<int>(p->get().version());
    r.header = detail::CopyFields(p->get().base());
    if (auto len = p->content_length()) r.contentLength = static_cast<std::int64_t>(*len);
    else if (p->is_done()) r.contentLength = 0;
    // This gives the parser away, so everything taken from it has to be copied into the response
    // first.
    r.body = std::make_shared<detail::ParsedBody<false>>(bc, std::move(p), std::move(done));
    co_return r;
  }
}

}  // namespace mv::http
