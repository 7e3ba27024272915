#include "proto/socks5_copy_loop.hpp"

#include "proto/relay_buffer.hpp"
#include "proto/socks5_conn.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace mv {

namespace {

// A connection whose every read and write gets a fresh deadline of `t` from now. A read is
// the wait for bytes and the read that takes them, under one deadline.
struct timeoutConn {
  ConnPtr c;
  Duration t;

  awaitable<Result<void>> WaitReadable() const {
    c->SetReadDeadline(BudgetDeadline(t));
    return c->WaitReadable();
  }
  awaitable<WriteResult> Write(asio::const_buffer b) const {
    c->SetWriteDeadline(BudgetDeadline(t));
    return c->Write(b);
  }
};

// How a direction's step ended: bytes moved, the source's stream ended, or a failure.
enum class Step { moved, ended, failed };

Step ReadFailure(const Error& e) { return e.Is(ErrorKind::eof) ? Step::ended : Step::failed; }

// Moves what the source has now to `dst`, uncopied, in a buffer that exists only for this.
awaitable<Step> MoveReady(timeoutConn src, timeoutConn dst) {
  const RelayBuffer buf = RelayBuffer::Take();
  auto n = co_await src.c->Read(asio::buffer(buf.data(), buf.size()));
  if (!n) co_return ReadFailure(n.error());
  auto w = co_await dst.Write(asio::buffer(buf.data(), *n));
  co_return w.err || w.n != *n ? Step::failed : Step::moved;
}

// One direction. While its source is silent it waits with no buffer, and only this small
// frame stays: the moving happens in MoveReady.
awaitable<void> CopyOneWay(timeoutConn src, timeoutConn dst) {
  Step step = Step::moved;
  while (step == Step::moved) {
    if (auto ready = co_await src.WaitReadable(); !ready) step = ReadFailure(ready.error());
    else step = co_await MoveReady(src, dst);
  }
  dst.c->Close();
  if (step == Step::failed) src.c->Close();
}

}  // namespace

awaitable<void> CopyOneWayTimeout(ConnPtr src, ConnPtr dst, Duration timeout) {
  const timeoutConn from{std::move(src), timeout}, to{std::move(dst), timeout};
  co_await CopyOneWay(from, to);
}

awaitable<void> CopyLoopTimeout(ConnPtr a, ConnPtr b, Duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  // Both directions are children of this call: cancelling it cancels both, and it returns
  // only once both have ended. Named arguments: GCC 12 destroys braced temporaries of a
  // co_await expression twice.
  const timeoutConn ab{a, timeout}, ba{b, timeout};
  co_await (CopyOneWay(ab, ba) && CopyOneWay(ba, ab));
}

}  // namespace mv
