// The body of a message that Beast's parser reads from a BufferedConn on demand, shared by
// the client (responses) and the server (requests). Internal to the HTTP engine.
#pragma once

#include "net/http_body.hpp"
#include "net/http_wire.hpp"

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace mv::http::detail {

namespace beast_http = boost::beast::http;

// An error of the connection or of the parser in the engine's words. `peer` names the side
// that sent the message ("server response" or "client request").
Error HttpReadError(const error_code& ec, std::string_view peer, std::size_t headerLimit);

// Longest header field (name and value together) the engine reads. Beast keeps a field's
// lengths in 16 bits and throws past 64 KiB; refusing far below that makes an oversize
// field an error of the parse, and leaves room for what a proxy adds to a field it copies.
inline constexpr std::size_t kMaxFieldBytes = 32 * 1024;

// The parse error of a field over kMaxFieldBytes.
error_code FieldTooLarge();

// How the Transfer-Encoding fields of a message frame its body (RFC 9112 6.1, 6.3). The
// engine implements the chunked coding alone.
enum class TransferFraming {
  none,         // no Transfer-Encoding: Content-Length frames the body, or nothing does
  chunked,      // "chunked" alone
  unsupported,  // chunked last, after codings the engine does not implement
  invalid,      // the length cannot be known: chunked not last or more than once, an
                // empty list, or a Content-Length beside it
};
TransferFraming FramingOf(const Header& h);

// The Transfer-Encoding fields as one list, for messages.
std::string TransferCodings(const Header& h);

// Beast's parser of one message, reading the body into buffers the reader gives. Whatever a
// peer sends gives an error code, never an exception: `headerLimit` bounds the whole head,
// kMaxFieldBytes each field, and a Content-Length must fit the engine's signed lengths.
template <bool isRequest>
class Parser final : public beast_http::parser<isRequest, beast_http::buffer_body> {
 public:
  explicit Parser(std::size_t headerLimit) {
    this->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(headerLimit, UINT32_MAX)));
    this->body_limit(static_cast<std::uint64_t>(INT64_MAX));
  }

 private:
  void on_field_impl(beast_http::field name, boost::beast::string_view nameString,
                     boost::beast::string_view value, error_code& ec) override {
    if (nameString.size() + value.size() > kMaxFieldBytes) {
      ec = FieldTooLarge();
      return;
    }
    this->get().insert(name, nameString, value);
  }
};

template <bool isRequest>
class ParsedBody final : public BodyReader {
 public:
  using Parser = detail::Parser<isRequest>;

  // `before` runs once before the first read from the connection (100 Continue).
  ParsedBody(BufferedConnPtr bc, std::unique_ptr<Parser> p, BodyDone done,
             std::function<awaitable<void>()> before = {})
      : bc_(std::move(bc)), p_(std::move(p)), done_(std::move(done)), before_(std::move(before)) {}
  ~ParsedBody() override { Finish(p_->is_done()); }

  awaitable<Result<std::size_t>> Read(asio::mutable_buffer b) override {
    if (closed_) co_return Fail(Error::Closed("http: read on closed body"));
    if (failed_) co_return Fail(*failed_);
    for (;;) {
      if (p_->is_done()) {
        Finish(true);
        co_return Fail(Error::Eof());
      }
      if (b.size() == 0) co_return 0;
      if (before_) {
        auto f = std::move(before_);
        before_ = {};
        co_await f();
      }
      ReadLargeBodiesInLargePieces(b.size());
      auto& body = p_->get().body();
      body.data = b.data();
      body.size = b.size();
      body.more = true;
      auto [ec, ignored] = co_await beast_http::async_read_some(bc_->stream(), bc_->buffer(), *p_, use_tuple);
      (void)ignored;
      std::size_t n = b.size() - p_->get().body().size;
      if (ec == beast_http::error::need_buffer) ec = {};
      if (ec) {
        failed_ = HttpReadError(ec, "body", 0);
        if (failed_->message == "EOF") failed_ = Error::Other("unexpected EOF");
        Finish(false);
        co_return Fail(*failed_);
      }
      if (p_->is_done()) Finish(true);
      if (n > 0) co_return n;
    }
  }

  void Close() override {
    closed_ = true;
    Finish(p_->is_done());
  }

  bool done() const { return p_->is_done(); }
  // The client still waits for "100 Continue" before it sends the body.
  bool continuePending() const { return static_cast<bool>(before_); }

 private:
  // The connection's read-ahead buffer is small (4 KiB), which suits heads and small
  // bodies; a reader that asks for large pieces of a body gets them from reads of up to
  // 64 KiB, as a buffered reader lets a large read through: a read below, a parser pass
  // and a hop through the loop for every 4 KiB made a forwarded download crawl.
  void ReadLargeBodiesInLargePieces(std::size_t want) {
    constexpr std::size_t kLargePiece = 64 * 1024;
    if (grown_ || want < kLargePiece / 4) return;
    grown_ = true;
    auto& buf = bc_->buffer();
    if (buf.max_size() < kLargePiece) buf.max_size(kLargePiece);
    buf.reserve(kLargePiece);
  }

  void Finish(bool complete) {
    if (!done_) return;
    auto d = std::move(done_);
    done_ = nullptr;
    d(complete);
  }

  BufferedConnPtr bc_;
  std::unique_ptr<Parser> p_;
  BodyDone done_;
  std::function<awaitable<void>()> before_;
  bool closed_ = false;
  bool grown_ = false;
  std::optional<Error> failed_;
};

// The parsed header fields, in order.
template <class Fields>
Header CopyFields(const Fields& f) {
  Header h;
  for (const auto& field : f) h.insert(field.name_string(), field.value());
  return h;
}

}  // namespace mv::http::detail
