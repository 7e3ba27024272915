#include "refservice/meek_server.hpp"

#include "base/log.hpp"
#include "base/sync.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace mv::refsvc {

namespace beast_http = boost::beast::http;

// One duplex session: `end` is the client's side of the byte pipe whose other side runs the
// proxy pipeline. A retried request may overlap the one it replaces, so reads and writes
// of the pipe each take their turn.
struct MeekServer::Session {
  Session(Executor ex, std::shared_ptr<BytePipeConn> e)
      : end(std::move(e)), readLock(ex), writeLock(ex) {}
  std::shared_ptr<BytePipeConn> end;
  // With a lock for each direction, an upload can go in while a poll is still waiting on the same
  // pipe.
  AsyncMutex readLock;
  AsyncMutex writeLock;
  TimePoint lastSeen = Clock::now();
};

// Handler and Serve call shared_from_this, so the server has to be owned by a shared_ptr, as it is
// here.
std::shared_ptr<MeekServer> MeekServer::Make(MeekServerOptions opt) {
  return std::make_shared<MeekServer>(std::move(opt));
}

MeekServer::MeekServer(MeekServerOptions opt) : opt_(std::move(opt)) {
  // proxyCounters dereferences this pointer without a check, so it must be set. Each session
  // copies the options and with them the pointer, so the pipelines count into one set.
  if (!opt_.pipeline.counters) opt_.pipeline.counters = std::make_shared<ProxyCounters>();
}

http::Handler MeekServer::Handler() {
  auto self = shared_from_this();
  return [self](http::ResponseWriter& w, http::Request& r) { return self->Serve(w, r); };
}

void MeekServer::CloseAll() {
  for (auto& [id, s] : sessions_) s->end->Close();
  sessions_.clear();
  if (pipelines_) pipelines_->Cancel();
}

// Only the map's reference goes: a request still holding the session keeps the object but finds
// its pipe closed. An id that is already gone is ignored.
void MeekServer::drop(const std::string& id) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  it->second->end->Close();
  sessions_.erase(it);
}

// Runs from Serve and not from a timer, so an idle session can outstay its limit while no requests
// come.
void MeekServer::sweep() {
  const auto now = Clock::now();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (now - it->second->lastSeen > opt_.sessionIdle) {
      Log("[meek %s] session idle, dropped", it->first);
      it->second->end->Close();
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

void MeekServer::markClose(http::ResponseWriter& w) {
  // Every n-th answer for a share of 1/n, spread evenly for other shares.
  const auto n = answers_++;
  if (std::floor(static_cast<double>(n + 1) * opt_.closeShare) >
      std::floor(static_cast<double>(n) * opt_.closeShare)) {
    w.header().set(beast_http::field::connection, "close");
    ++counters_.closeMarked;
  }
}

awaitable<void> MeekServer::answer(http::ResponseWriter& w, int status, std::string_view body) {
  markClose(w);
  w.header().set(beast_http::field::content_length, std::to_string(body.size()));
  w.WriteHeader(status);
  if (!body.empty()) co_await w.Write(body);
}

awaitable<void> MeekServer::Serve(http::ResponseWriter& w, http::Request& r) {
  auto self = shared_from_this();
  if (r.method != "POST") {
    co_await http::ErrorReply(w, "meek: POST only", 405);
    co_return;
  }
  const std::string id(r.header["X-Session-Id"]);
  if (id.empty()) {
    co_await http::ErrorReply(w, "meek: no X-Session-Id", 400);
    co_return;
  }
  const std::string ctrl(r.header["X-Session-Ctrl"]);
  // Sweeping before the lookup means that a session past its limit gets 205 instead of being
  // revived by a late request.
  sweep();

  if (ctrl == "SYN-DUPLEX") {
    co_await open(w, id);
    co_return;
  }
  auto it = sessions_.find(id);
  if (it == sessions_.end()) {
    ++counters_.unknownSession;
    co_await answer(w, 205);
    co_return;
  }
  // This reference keeps the session alive through the awaits below, during which another request
  // may erase its map entry.
  SessionPtr s = it->second;
  s->lastSeen = Clock::now();
  if (ctrl.empty()) {
    co_await upload(w, r, s);
  } else if (ctrl == "DUPLEX-RECV") {
    co_await poll(w, s);
  } else if (ctrl == "FIN") {
    Log("[meek %s] session closed by the client", id);
    drop(id);
    co_await answer(w, 200);
    co_return;
  } else {
    co_await http::ErrorReply(w, "meek: unknown X-Session-Ctrl", 400);
    co_return;
  }
  // Stamped again so that time spent waiting inside the upload or poll does not count as idle.
  s->lastSeen = Clock::now();
}

awaitable<void> MeekServer::open(http::ResponseWriter& w, const std::string& id) {
  // A retried SYN-DUPLEX whose first answer was lost finds its session already open.
  if (!sessions_.contains(id)) {
    const Executor ex = co_await CurrentExecutor();
    // One end stays in the session for uploads and polls; the other goes to the pipeline as its
    // client connection.
    auto [end, carrier] = NewBytePipe(ex, kBytePipeLimit);
    sessions_.emplace(id, std::make_shared<Session>(ex, std::move(end)));
    ++counters_.sessions;
    Log("[meek %s] session opened", id);
    ConnPtr c = std::move(carrier);
    PipelineOptions pipeline = opt_.pipeline;
    pipeline.label = "[meek " + id + "]";
    if (!pipelines_) pipelines_ = std::make_unique<TaskGroup>(ex);
    pipelines_->Spawn([c = std::move(c), pipeline = std::move(pipeline)]() {
      return ServeProxySession(c, pipeline);
    });
  }
  co_await answer(w, 200);
}

awaitable<void> MeekServer::upload(http::ResponseWriter& w, http::Request& r, SessionPtr s) {
  // The body is read in full before the lock is taken, so a slow sender does not hold up another
  // upload.
  auto body = co_await r.bodyStream->ReadAll(opt_.maxUpload);
  if (!body) {
    const std::string text = "meek: " + body.error().message;
    co_await http::ErrorReply(w, text, 400);
    co_return;
  }
  ++counters_.uploads;
  {
    auto guard = co_await s->writeLock.Lock();
    // A pipeline that stops reading for this long has a client that is gone.
    s->end->SetWriteDeadline(DeadlineIn(opt_.sessionIdle));
    auto wr = co_await s->end->Write(asio::buffer(*body));
    // Any write error, the deadline included, ends the session, and the 205 tells the client so.
    if (!wr) {
      const std::string id(r.header["X-Session-Id"]);
      drop(id);
      ++counters_.unknownSession;
      co_await answer(w, 205);
      co_return;
    }
  }
  co_await answer(w, 200);
}

void MeekServer::endSession(const SessionPtr& s) {
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (it->second == s) {
      Log("[meek %s] session ended by the service", it->first);
      sessions_.erase(it);
      break;
    }
  }
  s->end->Close();
}

awaitable<void> MeekServer::poll(http::ResponseWriter& w, SessionPtr s) {
  ++counters_.polls;
  std::vector<char> buf(65536);
  auto guard = co_await s->readLock.Lock();
  s->end->SetReadDeadline(DeadlineIn(opt_.pollWait));
  auto rd = co_await s->end->Read(asio::buffer(buf));
  if (!rd) {
    if (rd.error().IsTimeout()) {
      ++counters_.emptyPolls;
      co_await answer(w, 200);
      co_return;
    }
    // The pipeline has ended and everything it wrote has been delivered.
    endSession(s);
    ++counters_.unknownSession;
    co_await answer(w, 205);
    co_return;
  }
  // Bytes are waiting: the answer streams (chunked) as the pipeline writes, each piece sent
  // as it comes, until the budget is spent or the pipeline pauses for a poll's wait. The
  // end of the pipeline is left to the next poll, which answers 205.
  markClose(w);
  w.WriteHeader(200);
  if (!(co_await w.Flush())) co_return;
  const TimePoint until = DeadlineIn(opt_.maxAnswerTime);
  std::size_t sent = 0;
  for (;;) {
    if (!(co_await w.Write(asio::buffer(buf.data(), *rd)))) co_return;
    sent += *rd;
    if (sent >= opt_.maxDownload) break;
    const TimePoint now = Clock::now();
    if (now >= until) break;
    s->end->SetReadDeadline(std::min(until, now + opt_.pollWait));
    rd = co_await s->end->Read(asio::buffer(buf.data(), std::min(buf.size(), opt_.maxDownload - sent)));
    if (!rd) break;
  }
}

}  // namespace mv::refsvc
