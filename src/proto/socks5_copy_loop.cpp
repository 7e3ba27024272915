#include "proto/socks5_copy_loop.hpp"

#include "proto/socks5_conn.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <memory>

namespace mv {

namespace {

// A connection whose every read and write gets a fresh deadline of `t` from now.
struct timeoutConn {
  ConnPtr c;
  Duration t;

  awaitable<Result<std::size_t>> Read(asio::mutable_buffer b) const {
    c->SetReadDeadline(BudgetDeadline(t));
    return c->Read(b);
  }
  awaitable<WriteResult> Write(asio::const_buffer b) const {
    c->SetWriteDeadline(BudgetDeadline(t));
    return c->Write(b);
  }
};

// One direction. The buffer is the only allocation; chunks go from it to `dst` uncopied.
awaitable<void> CopyOneWay(timeoutConn src, timeoutConn dst) {
  auto buf = std::make_unique_for_overwrite<std::byte[]>(kCopyBufferSize);
  for (;;) {
    auto n = co_await src.Read(asio::buffer(buf.get(), kCopyBufferSize));
    if (!n) {
      if (n.error().Is(ErrorKind::eof)) {
        dst.c->Close();
        co_return;
      }
      break;
    }
    auto w = co_await dst.Write(asio::buffer(buf.get(), *n));
    if (w.err || w.n != *n) break;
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
