#include "proto/socks5_copy_loop.hpp"

#include "proto/relay_buffer.hpp"
#include "proto/socks5_conn.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <optional>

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

// One direction. It holds a buffer only from the moment its source has bytes until they
// are written, so while the source is silent it holds none; chunks go from the buffer to
// `dst` uncopied.
awaitable<void> CopyOneWay(timeoutConn src, timeoutConn dst) {
  std::optional<Error> readFailed;
  for (;;) {
    if (auto ready = co_await src.WaitReadable(); !ready) {
      readFailed = std::move(ready.error());
      break;
    }
    const RelayBuffer buf = RelayBuffer::Take();
    auto n = co_await src.c->Read(asio::buffer(buf.data(), buf.size()));
    if (!n) {
      readFailed = std::move(n.error());
      break;
    }
    auto w = co_await dst.Write(asio::buffer(buf.data(), *n));
    if (w.err || w.n != *n) break;
  }
  if (readFailed && readFailed->Is(ErrorKind::eof)) {
    dst.c->Close();
    co_return;
  }
  dst.c->Close();
  src.c->Close();
}

}  // namespace

awaitable<void> CopyLoopTimeout(ConnPtr a, ConnPtr b, Duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  // Both directions are children of this call: cancelling it cancels both, and it returns
  // only once both have ended. Named arguments: GCC 12 destroys braced temporaries of a
  // co_await expression twice.
  const timeoutConn ab{a, timeout}, ba{b, timeout};
  co_await (CopyOneWay(ab, ba) && CopyOneWay(ba, ab));
}

}  // namespace mv
