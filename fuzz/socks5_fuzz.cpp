// Feeds arbitrary bytes, cut into arbitrary pieces, to the SOCKS5 readers (request, reply and
// both sides of the method negotiation). Each must end with a result or an error, never read
// past its message, and a message it accepts must encode back to the bytes it came from
// (the reserved byte aside).
#include "proto/socks5_auth.hpp"
#include "proto/socks5_codec.hpp"
#include "support/mem_conn.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using namespace mv;

using mvtest::MemConn;

void Check(bool ok) {
  if (!ok) std::abort();
}

// A read message written again gives the bytes it was read from, reserved byte zeroed.
template <class Msg, class WriteFn>
awaitable<void> CheckRoundTrip(Executor ex, std::string_view in, const MemConn& from,
                               const Msg& msg, WriteFn write) {
  Check(from.consumed() <= kSocksMaxMessage);
  auto out = MemConn::Make(ex);
  auto w = co_await write(*out, msg);
  Check(!w.err);
  std::string want(in.substr(0, from.consumed()));
  want[2] = 0;
  Check(out->written == want);
}

awaitable<void> One(std::string_view in, unsigned mode, std::size_t piece, bool& finished) {
  auto ex = co_await CurrentExecutor();
  auto conn = MemConn::Make(ex, std::string(in), piece);
  switch (mode) {
    case 0:
      if (auto req = co_await ReadSocksRequest(*conn))
        co_await CheckRoundTrip(ex, in, *conn, *req, [](Conn& c, const SocksRequest& r) {
          return WriteSocksRequest(c, r);
        });
      break;
    case 1:
      if (auto rep = co_await ReadSocksReply(*conn))
        co_await CheckRoundTrip(ex, in, *conn, *rep, [](Conn& c, const SocksReply& r) {
          return WriteSocksReply(c, r);
        });
      break;
    case 2: {
      AnonymousServerAuthenticator auth;
      auto ok = co_await auth.ServerAuthenticate(SocksConn::Make(conn, Duration::zero()));
      Check(conn->consumed() <= 2 + 255);
      if (ok) Check(conn->written == std::string("\x05\x00", 2));
      break;
    }
    default: {
      AnonymousClientAuthenticator auth;
      auto ok = co_await auth.ClientAuthenticate(SocksConn::Make(conn, Duration::zero()));
      Check(conn->consumed() <= 2);
      Check(conn->written == "\x05\x01" + std::string(1, '\0'));
      if (ok) Check(in.substr(0, 2) == std::string("\x05\x00", 2));
      break;
    }
  }
  finished = true;
}

}  // namespace

// The first byte chooses the reader (low two bits) and the size of the pieces the input
// arrives in (the rest); the other bytes are the input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t piece = (data[0] >> 2) == 0 ? SIZE_MAX : (data[0] >> 2);
  bool finished = false;
  asio::io_context ctx;
  RunBlocking(ctx, One(in, data[0] & 3, piece, finished));
  Check(finished);  // a reader that waits for more than it was given hangs
  return 0;
}
