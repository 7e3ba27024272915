#include "net/conn.hpp"

namespace mv {

awaitable<Result<void>> Conn::WaitReadable() { co_return Result<void>{}; }

awaitable<Result<void>> ReadFull(Conn& c, asio::mutable_buffer b) {
  auto keep = c.shared_from_this();
  std::size_t got = 0;
  while (got < b.size()) {
    auto r = co_await c.Read(b + got);
    if (!r) {
      if (got > 0 && r.error().Is(ErrorKind::eof))
        co_return Fail(ErrorKind::eof, "unexpected EOF");
      co_return Fail(r.error());
    }
    got += *r;
  }
  co_return Result<void>{};
}

}  // namespace mv
