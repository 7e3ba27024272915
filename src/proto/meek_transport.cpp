/*
 * Runs HTTP exchanges one after another over a connection that is dialled on first use and kept in
 * conn_. RoundTrip checks the URL, dials if nothing is held, writes the request and reads the
 * response. A failed exchange, an abandoned body or Close drops the connection, and the next
 * RoundTrip dials again.
 */
#include "proto/meek_transport.hpp"

#include "base/printf.hpp"

namespace mv::meek {

awaitable<Result<http::Response>> SimpleSingleThreadTransport::RoundTrip(http::Request& req) {
  auto closeBody = [&req] {
    if (req.bodyStream) req.bodyStream->Close();
  };
  const auto& scheme = req.url.scheme;
  if (scheme != "http" && scheme != "https") {
    closeBody();
    co_return Fail(ErrorKind::other, Sprintf("unsupported protocol scheme %s", scheme));
  }
  if (req.url.host.empty()) {
    closeBody();
    co_return Fail(ErrorKind::other, "http: no Host in request URL");
  }
  if (!conn_) {
    auto dial = scheme == "http" ? Dial : DialTLS;
    if (!dial) dial = scheme == "http" ? http::DefaultDial() : http::DefaultDialTls();
    auto c = co_await dial("tcp", http::CanonicalAddr(req.url), kNoDeadline);
    if (!c) {
      closeBody();
      co_return Fail(c.error());
    }
    conn_ = std::make_shared<http::BufferedConn>(*c, 4096);
  }
  // A second owner, because Close may reset conn_ while this call is suspended. Comparing conn_
  // with bc before a reset leaves a newer connection in place.
  auto bc = conn_;
  auto fail = [&](const Error& e) -> Error {
    closeBody();
    bc->conn()->Close();
    if (conn_ == bc) conn_.reset();
    return e;
  };
  bc->conn()->SetWriteDeadline(WriteTimeout > Duration::zero() ? DeadlineIn(WriteTimeout) : kNoDeadline);
  auto w = co_await http::WriteRequest(bc->conn(), req);
  if (!w) co_return Fail(fail(w.error()));
  // The read deadline stays in force while the caller reads the body.
  bc->conn()->SetReadDeadline(ReadTimeout > Duration::zero() ? DeadlineIn(ReadTimeout) : kNoDeadline);
  // A body given up before its end leaves the rest of it on the connection: drop that one.
  std::weak_ptr<ClosableRoundTripper> self = weak_from_this();
  // The callback holds the transport weakly, so an unread body does not keep it alive, but owns bc
  // so that the connection can still be closed.
  http::BodyDone done = [self, bc](bool complete) {
    if (complete) return;
    bc->conn()->Close();
    auto t = std::static_pointer_cast<SimpleSingleThreadTransport>(self.lock());
    if (t && t->conn_ == bc) t->conn_.reset();
  };
  auto r = co_await http::ReadResponse(bc, req.method, std::move(done));
  if (!r) co_return Fail(fail(r.error()));
  co_return r;
}

Result<void> SimpleSingleThreadTransport::Close() {
  if (!conn_) return {};
  conn_->conn()->Close();
  conn_.reset();
  return {};
}

}  // namespace mv::meek
