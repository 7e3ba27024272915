// Feeds arbitrary server bytes, cut into arbitrary pieces, to a meek client session as the
// answers to its receive polls: status lines, framing and bodies of any shape, a reset (205),
// a connection cut anywhere. The session must end when they end, hand its user no more than
// arrived, and leave no task or buffer behind.
//
// The first input byte is the size of the pieces the poll connection delivers; the other
// bytes are what the server sends on it. The uploads' connection answers every request with
// an empty 200.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/log.hpp"
#include "proto/meek_session.hpp"
#include "support/mem_conn.hpp"

namespace {

using namespace mv;
using mvtest::MemConn;

void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kEmptyOk = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

// Hands out `conn` at the first dial; the server is gone after that.
http::DialFunc DialOnce(std::shared_ptr<MemConn> conn) {
  return [conn](std::string, std::string, TimePoint) mutable -> awaitable<Result<ConnPtr>> {
    if (!conn) co_return Fail(ErrorKind::refused, "dial tcp: connection refused");
    co_return ConnPtr(std::exchange(conn, nullptr));
  };
}

std::shared_ptr<meek::SimpleSingleThreadTransport> TransportOver(std::shared_ptr<MemConn> conn) {
  auto t = std::make_shared<meek::SimpleSingleThreadTransport>();
  t->Dial = DialOnce(std::move(conn));
  return t;
}

awaitable<void> One(std::shared_ptr<TaskGroup> owner, std::shared_ptr<MemConn> polls,
                    std::size_t& received, bool& finished) {
  auto ex = co_await CurrentExecutor();
  // The handshake, the end (FIN) and nothing in between: the user sends nothing.
  auto uploads = MemConn::Make(ex, std::string(kEmptyOk) + std::string(kEmptyOk));
  auto gen = std::make_shared<meek::DomainFrontingPollRequestGenerator>(
      *http::Url::Parse("http://front.test/"), "meek.test");
  auto session = co_await meek::NewDuplexClientSession(
      owner, TransportOver(uploads), TransportOver(polls), gen,
      meek::MeekTimings{.attempts = 2, .retryPause = Duration::zero()});
  Check(session.has_value());
  std::array<char, 4096> buf;
  for (;;) {
    auto n = co_await (*session)->Read(asio::buffer(buf));
    if (!n) break;
    received += *n;
  }
  (*session)->Close();
  finished = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const bool quiet = [] {
    SetLogSink([](std::string_view) {});  // every failed poll says so
    return true;
  }();
  (void)quiet;

  const std::size_t piece = data[0] == 0 ? SIZE_MAX : data[0];
  asio::io_context ctx;
  auto owner = std::make_shared<TaskGroup>(ctx.get_executor());
  auto polls = MemConn::Make(ctx.get_executor(),
                             std::string(reinterpret_cast<const char*>(data) + 1, size - 1), piece);
  std::size_t received = 0;
  bool finished = false;
  Spawn(ctx.get_executor(), One(owner, polls, received, finished));
  ctx.run();  // returns only once every task has ended
  Check(finished && owner->size() == 0);
  Check(received <= size - 1);
  return 0;
}
