#include "proto/socks5_copy_loop.hpp"

#include "base/chan.hpp"
#include "proto/socks5_conn.hpp"

#include <memory>
#include <variant>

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
  auto ex = co_await asio::this_coro::executor;
  // Shared with the other direction's task, which may outlive a cancelled caller.
  auto done = std::make_shared<Chan<std::monostate>>(ex, 1);
  // Named arguments: GCC 12 destroys braced temporaries of a co_await expression twice.
  Spawn(ex, [a, b, timeout, done]() -> awaitable<void> {
    const timeoutConn src{a, timeout}, dst{b, timeout};
    co_await CopyOneWay(src, dst);
    done->Close();
  });
  const timeoutConn src{b, timeout}, dst{a, timeout};
  co_await CopyOneWay(src, dst);
  co_await done->Recv();
}

}  // namespace mv
