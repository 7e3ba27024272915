// Feeds arbitrary carrier bytes to a multiplexer session, as a hostile or broken peer would
// send them: the session must end when the carrier ends, without crashing, hanging or
// keeping more than its pipes allow, and every stream's user must see its end.
//
// The first input byte picks the role (even: client with two open streams; odd: accepting
// side) and the size of the pieces the carrier delivers; the rest is the carrier's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "proto/mux.hpp"

namespace {

using namespace mv;

// Reads a stream to its end and closes it, as a relay would.
awaitable<void> Drain(std::shared_ptr<mux::Stream> st) {
  std::vector<char> buf(4096);
  while (co_await st->Read(asio::buffer(buf))) {
  }
  st->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const bool quiet = [] {
    SetLogSink([](std::string_view) {});  // full pipes say so on every frame
    return true;
  }();
  (void)quiet;

  const bool client = data[0] % 2 == 0;
  const std::size_t piece = 1 + data[0] / 2 * 37;
  std::vector<std::uint8_t> bytes(data + 1, data + size);

  asio::io_context ctx;
  Executor ex = ctx.get_executor();
  // The carrier takes whatever the session writes back (resets), so it never blocks on it.
  auto [carrier, peer] = NewBytePipe(ex, 0);
  std::shared_ptr<mux::Session> session;
  int drained = 0, expected = 0;

  if (client) {
    auto c = mux::NewClient(std::make_shared<TaskGroup>(ex), carrier);
    session = c->session();
    for (int i = 0; i < 2; ++i) {
      auto st = c->OpenStream();
      if (!st) std::abort();
      ++expected;
      Spawn(ex, [st = *st, &drained]() -> awaitable<void> {
        co_await Drain(st);
        ++drained;
      });
    }
  } else {
    session = mux::NewServer(std::make_shared<TaskGroup>(ex), carrier);
    Spawn(ex, [session, &drained, &expected, ex]() -> awaitable<void> {
      for (;;) {
        auto st = co_await session->Accept();
        if (!st) break;
        ++expected;
        Spawn(ex, [st = *st, &drained]() -> awaitable<void> {
          co_await Drain(st);
          ++drained;
        });
      }
    });
  }

  Spawn(ex, [peer = peer, &bytes, piece]() -> awaitable<void> {
    for (std::size_t off = 0; off < bytes.size(); off += piece) {
      std::size_t n = std::min(piece, bytes.size() - off);
      WriteResult w = co_await peer->Write(asio::buffer(bytes.data() + off, n));
      if (!w) break;
    }
    peer->Close();  // the carrier ends: so must the session
  });

  ctx.run();  // returns only once every task has ended
  if (!session->ended() || drained != expected) std::abort();
  return 0;
}
