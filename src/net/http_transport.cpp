#include "net/http_transport.hpp"

#include "base/printf.hpp"
#include "base/sync.hpp"
#include "net/host_port.hpp"
#include "net/tcp.hpp"

#include <array>

namespace mv::http {

namespace {

// The time left until `deadline` as a dial limit; zero means none.
Result<Duration> DialLimit(TimePoint deadline) {
  if (deadline == kNoDeadline) return Duration::zero();
  auto left = deadline - Clock::now();
  if (left <= Duration::zero()) return Fail(Error::Timeout());
  return std::chrono::duration_cast<Duration>(left);
}

bool Replayable(const Request& req) {
  if (req.bodyStream) return false;
  const auto& m = req.method;
  if (m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE") return true;
  return req.header.find("Idempotency-Key") != req.header.end() ||
         req.header.find("X-Idempotency-Key") != req.header.end();
}

// Errors of a kept connection that the server had closed while it was idle.
bool StaleConnError(const Error& e) {
  return e.Is(ErrorKind::eof) || e.code == asio::error::connection_reset ||
         e.code == asio::error::broken_pipe || e.message == "unexpected EOF";
}

}  // namespace

DialFunc DefaultDial() {
  return [](std::string, std::string address, TimePoint deadline) -> awaitable<Result<ConnPtr>> {
    auto limit = DialLimit(deadline);
    if (!limit) co_return Fail(limit.error());
    auto c = co_await DialTcp(address, *limit);
    if (!c) co_return Fail(c.error());
    co_return ConnPtr(std::move(*c));
  };
}

DialFunc DefaultDialTls(TlsTrust trust) {
  // One context for every dial of this hook; made on first use so that a broken store
  // fails the dial, not the construction.
  auto ctx = std::make_shared<std::optional<Result<TlsContext>>>();
  return [trust = std::move(trust), ctx](std::string, std::string address,
                                         TimePoint deadline) -> awaitable<Result<ConnPtr>> {
    if (!*ctx) *ctx = NewTlsClientContext(trust);
    if (!**ctx) co_return Fail((**ctx).error());
    auto hp = SplitHostPort(address);
    if (!hp) co_return Fail(hp.error());
    auto limit = DialLimit(deadline);
    if (!limit) co_return Fail(limit.error());
    auto tcp = co_await DialTcp(address, *limit);
    if (!tcp) co_return Fail(tcp.error());
    ConnPtr raw = *tcp;
    raw->SetDeadline(deadline);
    auto tls = co_await TlsClient(raw, ***ctx, hp->host);
    if (!tls) co_return Fail(tls.error());
    (*tls)->SetDeadline(kNoDeadline);
    co_return ConnPtr(std::move(*tls));
  };
}

std::string CanonicalAddr(const Url& u) {
  // The host has a port when its last ":" lies after its last "]".
  const auto& h = u.host;
  auto colon = h.rfind(':');
  auto bracket = h.rfind(']');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) return h;
  return h + (u.scheme == "https" ? ":443" : ":80");
}

// A kept connection. While it waits, one read watches it: data or the end of stream then
// means the server has given it up, and it leaves the pool at once instead of failing the
// next request. Taking it cancels that read through the read deadline.
struct Transport::Idle {
  Idle(BufferedConnPtr c, const Executor& ex) : bc(std::move(c)), since(Clock::now()), watcher(ex) {}
  BufferedConnPtr bc;
  TimePoint since;
  WaitGroup watcher;
  bool taken = false;
  bool alive = true;
};

struct Transport::Got {
  BufferedConnPtr bc;
  bool reused = false;
};

std::shared_ptr<Transport> Transport::Make(Options o) { return std::make_shared<Transport>(std::move(o)); }

Transport::Transport(Options o) : opt_(std::move(o)) {
  if (!opt_.dial) opt_.dial = DefaultDial();
  if (!opt_.dialTls) opt_.dialTls = DefaultDialTls();
}

awaitable<Result<Transport::Got>> Transport::getConn(std::string key, std::string addr, bool tls,
                                                     TimePoint deadline) {
  for (auto it = idle_.find(key); it != idle_.end() && it->first == key; it = idle_.find(key)) {
    auto idle = it->second;
    idle_.erase(it);
    idle->taken = true;
    const auto& conn = idle->bc->conn();
    conn->SetReadDeadline(Clock::now());  // ends the watching read
    co_await idle->watcher.Wait();
    conn->SetReadDeadline(kNoDeadline);
    if (!idle->alive ||
        (opt_.idleTimeout > Duration::zero() && Clock::now() - idle->since > opt_.idleTimeout)) {
      conn->Close();
      continue;
    }
    co_return Got{idle->bc, true};
  }
  // Copy the hook: the dial may outlive a change of the options.
  auto dial = tls ? opt_.dialTls : opt_.dial;
  auto c = co_await dial("tcp", addr, deadline);
  if (!c) co_return Fail(c.error());
  co_return Got{std::make_shared<BufferedConn>(*c), false};
}

void Transport::putIdle(const std::string& key, BufferedConnPtr bc) {
  const auto& conn = bc->conn();
  if (idle_.count(key) >= opt_.maxIdlePerHost || bc->buffer().size() > 0) {
    conn->Close();  // over the limit, or the server sent more than its answer
    return;
  }
  conn->SetDeadline(kNoDeadline);
  auto ex = conn->get_executor();
  auto idle = std::make_shared<Idle>(std::move(bc), ex);
  idle->watcher.Add();
  idle_.emplace(key, idle);
  std::weak_ptr<Transport> self = weak_from_this();
  if (!watchers_) watchers_ = std::make_unique<TaskGroup>(ex);
  watchers_->Spawn([self, key, idle]() -> awaitable<void> {
    std::array<char, 1> b;
    auto r = co_await idle->bc->conn()->Read(asio::buffer(b));
    // Only our own cancellation leaves the connection fit for a request.
    if (r || !idle->taken || !r.error().IsTimeout()) idle->alive = false;
    if (!idle->taken) {
      idle->bc->conn()->Close();
      if (auto t = self.lock()) t->removeIdle(key, idle.get());
    }
    idle->watcher.Done();
  });
}

void Transport::removeIdle(const std::string& key, const Idle* idle) {
  for (auto it = idle_.find(key); it != idle_.end() && it->first == key; ++it) {
    if (it->second.get() == idle) {
      idle_.erase(it);
      return;
    }
  }
}

void Transport::CloseIdleConnections() {
  for (auto& [key, idle] : idle_) idle->bc->conn()->Close();
  idle_.clear();
}

std::size_t Transport::IdleCount() const { return idle_.size(); }

awaitable<Result<Response>> Transport::RoundTrip(Request& req) {
  auto closeBody = [&req] {
    if (req.bodyStream) req.bodyStream->Close();
  };
  if (req.url.scheme != "http" && req.url.scheme != "https") {
    closeBody();
    co_return Fail(ErrorKind::other, Sprintf("unsupported protocol scheme %q", req.url.scheme));
  }
  if (req.url.host.empty()) {
    closeBody();
    co_return Fail(ErrorKind::other, "http: no Host in request URL");
  }
  auto addr = CanonicalAddr(req.url);
  auto key = req.url.scheme + "://" + addr;
  bool tls = req.url.scheme == "https";
  for (int attempt = 0;; ++attempt) {
    auto got = co_await getConn(key, addr, tls, req.deadline);
    if (!got) {
      closeBody();
      co_return Fail(got.error());
    }
    auto bc = got->bc;
    bc->conn()->SetDeadline(req.deadline);
    bool retry = got->reused && attempt == 0 && Replayable(req);
    auto w = co_await WriteRequest(bc->conn(), req);
    if (!w) {
      bc->conn()->Close();
      if (retry && StaleConnError(w.error())) continue;
      closeBody();
      co_return Fail(w.error());
    }
    // Whether the connection may be kept once the body is read; known after the header.
    auto keep = std::make_shared<bool>(false);
    std::weak_ptr<Transport> self = weak_from_this();
    BodyDone done = [self, key, bc, keep](bool complete) {
      auto t = self.lock();
      if (complete && *keep && t) t->putIdle(key, bc);
      else bc->conn()->Close();
    };
    auto r = co_await ReadResponse(bc, req.method, std::move(done));
    if (!r) {
      bc->conn()->Close();
      if (retry && StaleConnError(r.error())) continue;
      closeBody();
      co_return Fail(r.error());
    }
    *keep = !r->WantsClose() && !req.WantsClose();
    co_return r;
  }
}

}  // namespace mv::http
