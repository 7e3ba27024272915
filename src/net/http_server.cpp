#include "net/http_server.hpp"

#include "base/printf.hpp"
#include "base/task_group.hpp"
#include "net/http_parsed_body.hpp"
#include "net/replay_conn.hpp"
#include "net/served_connection.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>

namespace mv::http {
namespace beast_http = boost::beast::http;

// What the writer of one connection needs: the connection with its read-ahead, and the
// shape of the request being answered.
class ServerConn {
 public:
  explicit ServerConn(ConnPtr c) : bc(std::make_shared<BufferedConn>(std::move(c))) {}
  BufferedConnPtr bc;
  int version = 11;
  bool head = false;
  bool closeAfter = false;
  bool hijacked = false;

  awaitable<Result<void>> Send(std::string_view data) {
    auto w = co_await bc->conn()->Write(asio::buffer(data.data(), data.size()));
    if (!w) co_return Fail(*w.err);
    co_return Result<void>{};
  }
};

namespace {

// How many bytes of an unread request body the server reads to keep the connection.
constexpr std::int64_t kMaxDrain = 256 * 1024;
constexpr std::size_t kHoldBack = 4096;

bool BodyAllowedFor(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

// Header values go out on one line: line breaks a handler copied from input become spaces.
std::string OneLine(std::string_view v) {
  std::string s(v);
  for (auto& c : s)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return s;
}

awaitable<void> RejectRaw(ConnPtr c, int status) {
  auto text = std::to_string(status) + " " + std::string(StatusText(status));
  auto reply = "HTTP/1.1 " + text +
               "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
               std::to_string(text.size()) + "\r\n\r\n" + text;
  co_await c->Write(asio::buffer(reply));
}

// The answer to a request head that could not be read: 431 when it is over a limit, 400
// when it is malformed, none when the connection failed or ended.
int RejectStatus(const error_code& ec) {
  if (ec == beast_http::error::header_limit || ec == detail::FieldTooLarge()) return 431;
  if (ec.category() == beast_http::make_error_code(beast_http::error::bad_method).category() &&
      ec != beast_http::error::end_of_stream && ec != beast_http::error::partial_message)
    return 400;
  return 0;
}

// The answer to a request whose body cannot be read as it is framed, or 0 (RFC 9112 6.1,
// 6.3): 400 when its length cannot be known, so that the body is never taken as empty and
// its bytes as the next request; 501 for a transfer coding the server does not implement.
int FramingRefusal(const Request& req) {
  const auto framing = detail::FramingOf(req.header);
  if (framing == detail::TransferFraming::none) return 0;
  if (req.version < 11) return 400;  // HTTP/1.0 has no transfer codings: faulty framing
  switch (framing) {
    case detail::TransferFraming::chunked: return 0;
    case detail::TransferFraming::unsupported: return 501;
    default: return 400;
  }
}

// Reads at least one byte into the connection's buffer; false when the connection ended,
// failed or stayed idle past its read deadline.
awaitable<bool> AwaitNextRequest(BufferedConn& bc) {
  constexpr std::size_t kFirstRead = 4096;
  auto got = co_await bc.conn()->Read(bc.buffer().prepare(kFirstRead));
  if (!got) co_return false;
  bc.buffer().commit(*got);
  co_return true;
}

using ParsedRequestBody = detail::ParsedBody<true>;

// The request body as the handler and the drain read it, under the server's body limits:
// each read waits at most the idle limit, and none past the end of the whole body's time.
class LimitedRequestBody final : public BodyReader {
 public:
  LimitedRequestBody(std::shared_ptr<ParsedRequestBody> body, ConnPtr c, const ServerOptions& opt)
      : body_(std::move(body)), c_(std::move(c)), whole_(opt.readBodyTimeout), idle_(opt.bodyIdleTimeout) {}

  awaitable<Result<std::size_t>> Read(asio::mutable_buffer b) override {
    if (!body_->done()) c_->SetReadDeadline(nextDeadline());
    co_return co_await body_->Read(b);
  }
  void Close() override { body_->Close(); }

 private:
  TimePoint nextDeadline() {
    if (!started_) {
      started_ = true;
      if (whole_ > Duration::zero()) end_ = DeadlineIn(whole_);
    }
    if (idle_ <= Duration::zero()) return end_;
    const TimePoint idleEnd = DeadlineIn(idle_);
    return end_ == kNoDeadline ? idleEnd : std::min(end_, idleEnd);
  }

  std::shared_ptr<ParsedRequestBody> body_;
  ConnPtr c_;
  Duration whole_, idle_;
  bool started_ = false;
  TimePoint end_ = kNoDeadline;
};

}  // namespace

std::string_view StatusText(int status) {
  auto s = beast_http::obsolete_reason(static_cast<beast_http::status>(status));
  if (s == "<unknown-status>") return {};
  return s;
}

ResponseWriter::ResponseWriter(std::shared_ptr<ServerConn> sc) : sc_(std::move(sc)) {
  bodyAllowed_ = !sc_->head;
}
ResponseWriter::~ResponseWriter() = default;

void ResponseWriter::WriteHeader(int status) {
  if (!headerSent_) status_ = status;
}

awaitable<Result<void>> ResponseWriter::sendHeader(bool final) {
  headerSent_ = true;
  bool allowed = BodyAllowedFor(status_);
  if (!allowed) bodyAllowed_ = false;
  if (auto it = header_.find(beast_http::field::content_length); it != header_.end()) {
    try {
      declared_ = std::stoll(std::string(it->value()));
    } catch (...) {
      header_.erase(beast_http::field::content_length);
    }
  }
  header_.erase(beast_http::field::transfer_encoding);
  if (declared_ < 0 && allowed) {
    if (final) {
      header_.set(beast_http::field::content_length, std::to_string(held_.size()));
      declared_ = static_cast<std::int64_t>(held_.size());
    } else if (sc_->version >= 11) {
      chunked_ = true;
    } else {
      sc_->closeAfter = true;  // the end of the connection ends the body
    }
  }
  // A handler that says "Connection: close" gets it.
  if (auto it = header_.find(beast_http::field::connection);
      it != header_.end() && beast_http::token_list(it->value()).exists("close"))
    sc_->closeAfter = true;
  std::string head = Sprintf("HTTP/1.%d %d %s\r\n", sc_->version >= 11 ? 1 : 0, status_,
                             std::string(StatusText(status_)));
  for (const auto& f : header_) {
    if (f.name() == beast_http::field::connection) continue;
    head.append(f.name_string()).append(": ").append(OneLine(f.value())).append("\r\n");
  }
  if (chunked_) head += "Transfer-Encoding: chunked\r\n";
  if (sc_->closeAfter) head += "Connection: close\r\n";
  else if (sc_->version < 11) head += "Connection: keep-alive\r\n";
  head += "\r\n";
  if (!held_.empty() && bodyAllowed_) {
    if (chunked_) head += Sprintf("%x\r\n", held_.size()) + held_ + "\r\n";
    else head += held_;
  }
  written_ = static_cast<std::int64_t>(held_.size());
  held_.clear();
  auto r = co_await sc_->Send(head);
  if (!r) err_ = r.error();
  co_return r;
}

awaitable<Result<void>> ResponseWriter::Write(asio::const_buffer b) {
  if (hijacked_) co_return Fail(ErrorKind::other, "http: connection has been hijacked");
  if (err_) co_return Fail(*err_);
  if (!headerSent_) {
    held_.append(static_cast<const char*>(b.data()), b.size());
    if (held_.size() <= kHoldBack) co_return Result<void>{};
    co_return co_await sendHeader(false);
  }
  if (!bodyAllowed_ || b.size() == 0) co_return Result<void>{};
  if (declared_ >= 0 && written_ + static_cast<std::int64_t>(b.size()) > declared_)
    co_return Fail(ErrorKind::other, "http: wrote more than the declared Content-Length");
  written_ += static_cast<std::int64_t>(b.size());
  std::string piece;
  std::string_view data(static_cast<const char*>(b.data()), b.size());
  if (chunked_) {
    piece = Sprintf("%x\r\n", b.size());
    piece.append(data).append("\r\n");
    data = piece;
  }
  auto r = co_await sc_->Send(data);
  if (!r) err_ = r.error();
  co_return r;
}

awaitable<Result<void>> ResponseWriter::Flush() {
  if (hijacked_) co_return Fail(ErrorKind::other, "http: connection has been hijacked");
  if (err_) co_return Fail(*err_);
  if (!headerSent_) co_return co_await sendHeader(false);
  co_return Result<void>{};
}

awaitable<Result<void>> ResponseWriter::Finish() {
  if (err_) co_return Fail(*err_);
  if (!headerSent_) co_return co_await sendHeader(true);
  if (chunked_) {
    auto r = co_await sc_->Send("0\r\n\r\n");
    if (!r) err_ = r.error();
    co_return r;
  }
  // A body shorter than announced leaves the client waiting for the rest: end the
  // connection so that it sees the cut.
  if (bodyAllowed_ && declared_ >= 0 && written_ < declared_) sc_->closeAfter = true;
  co_return Result<void>{};
}

void ResponseWriter::Abort() {
  if (!err_) err_ = Error::Other("http: reply aborted");
}

Result<ConnPtr> ResponseWriter::Hijack() {
  if (hijacked_) return Fail(ErrorKind::other, "http: connection has been hijacked");
  if (headerSent_) return Fail(ErrorKind::other, "http: Hijack after the response header was sent");
  hijacked_ = true;
  sc_->hijacked = true;
  auto rest = sc_->bc->TakeBuffered();
  if (rest.empty()) return sc_->bc->conn();
  return ConnPtr(std::make_shared<ReplayConn>(sc_->bc->conn(), std::move(rest)));
}

awaitable<void> ErrorReply(ResponseWriter& w, std::string text, int status) {
  w.header().set(beast_http::field::content_type, "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  text += "\n";
  co_await w.Write(text);
}

awaitable<void> ServeConn(ConnPtr c, Handler handler, ServerOptions opt) {
  if (opt.tls) {
    c->SetDeadline(opt.tlsHandshakeTimeout > Duration::zero() ? DeadlineIn(opt.tlsHandshakeTimeout)
                                                               : kNoDeadline);
    auto tls = co_await TlsServer(c, opt.tls);
    if (!tls) co_return;  // TlsServer has closed the connection
    c = *tls;
    c->SetDeadline(kNoDeadline);
  }
  auto sc = std::make_shared<ServerConn>(c);
  for (bool first = true;; first = false) {
    if (!first && opt.idleTimeout > Duration::zero() && sc->bc->buffer().size() == 0) {
      // Idle between requests: wait for the next head's first byte, then give the head
      // its own time, so a slow head on a kept connection is bound as on a new one.
      c->SetReadDeadline(DeadlineIn(opt.idleTimeout));
      if (!co_await AwaitNextRequest(*sc->bc)) {
        c->Close();
        co_return;
      }
    }
    c->SetReadDeadline(opt.readHeaderTimeout > Duration::zero() ? DeadlineIn(opt.readHeaderTimeout)
                                                                : kNoDeadline);
    auto p = std::make_unique<ParsedRequestBody::Parser>(opt.maxHeaderBytes);
    auto [ec, n] = co_await beast_http::async_read_header(sc->bc->stream(), sc->bc->buffer(), *p, use_tuple);
    (void)n;
    if (ec) {
      if (int status = RejectStatus(ec)) co_await RejectRaw(c, status);
      c->Close();
      co_return;
    }
    c->SetReadDeadline(kNoDeadline);
    auto& msg = p->get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version = static_cast<int>(msg.version());
    req.header = detail::CopyFields(msg.base());
    req.remoteAddr = c->RemoteAddr().address;
    if (auto it = req.header.find(beast_http::field::host); it != req.header.end())
      req.host = std::string(it->value());
    Result<Url> url = Fail(ErrorKind::other, "");
    if (req.method == "CONNECT" && !req.target.starts_with('/')) {
      // An authority target ("host:443") names the host alone.
      url = Url::ParseRequestUri("http://" + req.target);
      if (url) url->scheme.clear();
    } else {
      url = Url::ParseRequestUri(req.target);
    }
    if (!url || (req.version >= 11 && req.header.find(beast_http::field::host) == req.header.end())) {
      co_await RejectRaw(c, 400);
      c->Close();
      co_return;
    }
    if (int status = FramingRefusal(req)) {
      co_await RejectRaw(c, status);
      c->Close();
      co_return;
    }
    req.url = std::move(*url);
    if (auto len = p->content_length()) req.contentLength = static_cast<std::int64_t>(*len);
    else if (p->is_done()) req.contentLength = 0;

    sc->version = req.version;
    sc->head = req.method == "HEAD";
    sc->closeAfter = req.WantsClose();
    std::function<awaitable<void>()> before;
    if (req.version >= 11 && !p->is_done()) {
      if (auto it = req.header.find(beast_http::field::expect);
          it != req.header.end() && beast_http::token_list(it->value()).exists("100-continue")) {
        before = [sc]() -> awaitable<void> { co_await sc->Send("HTTP/1.1 100 Continue\r\n\r\n"); };
      }
    }
    auto body = std::make_shared<ParsedRequestBody>(sc->bc, std::move(p), BodyDone{}, std::move(before));
    auto limited = std::make_shared<LimitedRequestBody>(body, c, opt);
    req.bodyStream = limited;

    ResponseWriter w(sc);
    co_await handler(w, req);
    if (sc->hijacked) co_return;
    auto fin = co_await w.Finish();
    if (!fin || sc->closeAfter) {
      c->Close();
      co_return;
    }
    // Read what the handler left of the request body, within reason, to reach the next one.
    if (!body->done()) {
      // Too late for "100 Continue" once the answer went out: the body will not come.
      if (body->continuePending()) {
        c->Close();
        co_return;
      }
      std::int64_t drained = 0;
      std::array<char, 16 * 1024> buf;
      bool ok = true;
      while (!body->done()) {
        auto r = co_await limited->Read(asio::buffer(buf));
        if (!r) {
          ok = r.error().Is(ErrorKind::eof);
          break;
        }
        drained += static_cast<std::int64_t>(*r);
        if (drained > kMaxDrain) {
          ok = false;
          break;
        }
      }
      if (!ok) {
        c->Close();
        co_return;
      }
    }
  }
}

awaitable<Result<void>> Serve(std::shared_ptr<TcpListener> listener, Handler handler, ServerOptions opt) {
  auto ex = co_await CurrentExecutor();
  TaskGroup conns(ex);  // the server's connections end with it
  // The pause after running out of descriptors; a connection's end frees one and cuts it
  // short, so that a waiting client is not kept waiting for the rest of the pause.
  auto pause = std::make_shared<asio::steady_timer>(ex);
  Duration delay = Duration::zero();
  for (;;) {
    auto c = co_await listener->Accept();
    if (!c) {
      if (c.error().temporary) {
        delay = opt.acceptBackoff.Next(delay);
        pause->expires_after(delay);
        co_await pause->async_wait(use_tuple);
        continue;
      }
      co_await conns.CancelAndWait();
      co_return Fail(c.error());
    }
    delay = Duration::zero();
    ConnPtr conn = *c;
    conns.Spawn([conn, handler, opt, pause]() -> awaitable<void> {
      {
        const Executor ex = co_await asio::this_coro::executor;
        ServedConnection counted(ex);
        co_await ServeConn(conn, handler, opt);
      }
      pause->cancel();
    });
  }
}

}  // namespace mv::http
