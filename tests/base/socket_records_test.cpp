#include "base/socket_records.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#if defined(BOOST_ASIO_HAS_EPOLL)
#include <poll.h>
#include <unistd.h>
#endif

#include <vector>

namespace mv {
namespace {

using tcp = asio::ip::tcp;

struct Pairs {
  asio::io_context& ctx;
  tcp::acceptor acceptor{ctx, {asio::ip::address_v4::loopback(), 0}};
  std::vector<tcp::socket> readers, writers;
  Pairs(asio::io_context& c, int n) : ctx(c) {
    for (int i = 0; i < n; ++i) {
      writers.emplace_back(ctx).connect(acceptor.local_endpoint());
      readers.push_back(acceptor.accept());
    }
  }
};

// Sockets closed while the reactor's events for them still wait in the loop's queue: their
// records are freed only after those events have run (the sanitizer build reports a use after
// free otherwise), `then` runs once, and sockets opened afterwards work.
TEST(SocketRecords, RecordsOfSocketsClosedWithEventsQueuedAreFreedAfterThoseEvents) {
  asio::io_context ctx(1);
  Pairs pairs(ctx, 32);
  // Data for every reader, so that one turn of the reactor reports them all.
  for (auto& w : pairs.writers) asio::write(w, asio::buffer("x", 1));
  int released = 0;
  int woken = 0;
  for (auto& r : pairs.readers) {
    r.async_wait(tcp::socket::wait_read, [&](boost::system::error_code) {
      if (woken++ > 0) return;
      // The first to wake closes every reader while the others' events are queued.
      for (auto& each : pairs.readers) each.close();
      ReleaseClosedSocketRecords(ctx.get_executor(), [&] { ++released; });
    });
  }
  ctx.run();
  EXPECT_EQ(woken, 32);
  EXPECT_EQ(released, 1);

  ctx.restart();
  Pairs again(ctx, 4);
  for (std::size_t i = 0; i < again.writers.size(); ++i) {
    asio::write(again.writers[i], asio::buffer("y", 1));
    char got = 0;
    asio::read(again.readers[i], asio::buffer(&got, 1));
    EXPECT_EQ(got, 'y');
  }
}

#if defined(BOOST_ASIO_HAS_EPOLL)  // the records are released only on epoll
// A socket closed while another copy of its descriptor lives (a child that inherited it, a
// dup): the kernel keeps the socket in the reactor's watch list and reports the peer's data
// to the record the socket had, so that record outlives the release (the sanitizer build
// reports a use after free in the reactor otherwise).
TEST(SocketRecords, TheRecordOfASocketWhoseDescriptorLivesOnIsKept) {
  asio::io_context ctx(1);
  // The connecting side: a socket Asio opened itself, which it does not take off the watch
  // list when it closes it.
  Pairs pairs(ctx, 1);
  auto& closed = pairs.writers[0];
  auto& peer = pairs.readers[0];
  int copy = -1;
  bool woken = false;
  asio::post(ctx, [&] {
    copy = ::dup(closed.native_handle());
    closed.close();
    ReleaseClosedSocketRecords(ctx.get_executor(), [&] {
      asio::write(peer, asio::buffer("x", 1));
      pollfd arrived{copy, POLLIN, 0};
      ASSERT_EQ(::poll(&arrived, 1, 10000), 1);
      // One more turn of the reactor, which reports the copy's data too.
      peer.async_wait(tcp::socket::wait_write, [&](boost::system::error_code) { woken = true; });
    });
  });
  ctx.run();
  EXPECT_TRUE(woken);
  ::close(copy);
}
#endif

}  // namespace
}  // namespace mv
