// The meek duplex-poll server: the handler the fronts give the meek host. Each session is a
// byte stream between the client and the proxy pipeline: uploads append to it, polls take
// what the pipeline has written, waiting a bounded time when there is nothing yet.
#pragma once

#include "refservice/proxy_pipeline.hpp"

#include "base/task_group.hpp"
#include "net/http_server.hpp"
#include "proto/pipe.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>

namespace mv::refsvc {

struct MeekServerOptions {
  PipelineOptions pipeline;
  // How long a poll waits for downstream bytes before it answers with none, and how long an
  // answer that is streaming waits for more before it ends; well under the client's 60 s
  // read limit.
  Duration pollWait = std::chrono::seconds(1);
  // An answer streams downstream bytes while they keep coming, up to this many bytes or this
  // long, then ends so that the client's next poll takes over: a poll round trip per 64 KiB
  // would hold a session to 64 KiB per round trip. Both are well inside the client's read
  // limit.
  std::size_t maxDownload = 16 << 20;
  Duration maxAnswerTime = std::chrono::seconds(10);
  // Largest upload body taken (the client sends at most 65536 bytes).
  std::size_t maxUpload = 1 << 20;
  // Share of answers (0 to 1) marked "Connection: close", so that clients reconnect.
  double closeShare = 0;
  // A session that sees no request for this long is dropped (its client is gone).
  Duration sessionIdle = std::chrono::minutes(2);
};

struct MeekCounters {
  std::atomic<std::uint64_t> sessions{0};  // SYN-DUPLEX that opened a session
  std::atomic<std::uint64_t> uploads{0};
  std::atomic<std::uint64_t> polls{0};
  std::atomic<std::uint64_t> emptyPolls{0};
  std::atomic<std::uint64_t> closeMarked{0};  // answers marked "Connection: close"
  std::atomic<std::uint64_t> unknownSession{0};  // answered with 205
};

// Lives on the loop; its handler runs there.
class MeekServer : public std::enable_shared_from_this<MeekServer> {
 public:
  static std::shared_ptr<MeekServer> Make(MeekServerOptions opt);
  explicit MeekServer(MeekServerOptions opt);

  // For the front's route of the meek host. Keeps the server alive.
  http::Handler Handler();
  awaitable<void> Serve(http::ResponseWriter& w, http::Request& r);

  // Ends every session and the pipelines serving them.
  void CloseAll();
  std::size_t sessionCount() const { return sessions_.size(); }
  const MeekCounters& counters() const { return counters_; }
  const ProxyCounters& proxyCounters() const { return *opt_.pipeline.counters; }

 private:
  struct Session;
  using SessionPtr = std::shared_ptr<Session>;

  awaitable<void> open(http::ResponseWriter& w, const std::string& id);
  awaitable<void> upload(http::ResponseWriter& w, http::Request& r, SessionPtr s);
  awaitable<void> poll(http::ResponseWriter& w, SessionPtr s);
  awaitable<void> answer(http::ResponseWriter& w, int status, std::string_view body = {});
  void markClose(http::ResponseWriter& w);
  void endSession(const SessionPtr& s);
  void drop(const std::string& id);
  void sweep();

  MeekServerOptions opt_;
  MeekCounters counters_;
  std::map<std::string, SessionPtr> sessions_;
  std::uint64_t answers_ = 0;
  // The sessions' pipelines; made with the first session, on the executor the handler runs on.
  std::unique_ptr<TaskGroup> pipelines_;
};

}  // namespace mv::refsvc
