// Bulk transfer through a multiplexer session over loopback TCP, one stream and sixteen at
// once, next to the same bytes over a plain loopback TCP connection.
//
// The sending end runs on one loop (thread) and the receiving end on another, as a client
// and its proxy server would. Each figure is the best of several rounds, taken in turns, so
// that a busy machine hurts all of them alike.
//
//   bench_mux [MiB] [rounds] [KiB per write and read]      (defaults: 256, 5, 32)
#include "base/log.hpp"
#include "net/tcp.hpp"
#include "proto/mux.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

namespace {

using namespace mv;
using Seconds = std::chrono::duration<double>;

// Every write and read, plain or multiplexed: by default the size of the relays' buffers,
// which is what the program pushes through its streams.
std::size_t ioSize = 32 * 1024;

struct Ends {
  ConnPtr sender;    // on the sending loop
  ConnPtr receiver;  // on the receiving loop
};

// A loopback TCP pair whose ends live on the two loops.
Ends TcpPairAcross(Loop& send, Loop& recv) {
  auto ln = TcpListener::Listen(recv.executor(), "127.0.0.1:0");
  if (!ln) {
    std::fprintf(stderr, "listen: %s\n", ln.error().message.c_str());
    std::exit(1);
  }
  std::promise<ConnPtr> accepted;
  Spawn(recv.executor(), [&, l = *ln]() -> awaitable<void> {
    auto c = co_await l->Accept();
    accepted.set_value(c ? ConnPtr(*c) : nullptr);
  });
  const std::string addr = (*ln)->LocalAddr().address;
  ConnPtr dialed = send.RunSync([&]() -> awaitable<ConnPtr> {
    auto c = co_await DialTcp(addr);
    co_return c ? ConnPtr(*c) : nullptr;
  });
  ConnPtr got = accepted.get_future().get();
  recv.RunSync([&]() -> awaitable<void> {
    (*ln)->Close();
    co_return;
  });
  if (!dialed || !got) {
    std::fprintf(stderr, "loopback connection failed\n");
    std::exit(1);
  }
  return {dialed, got};
}

awaitable<void> SendAll(ConnPtr c, std::size_t total) {
  std::vector<char> buf(ioSize, 'x');
  for (std::size_t sent = 0; sent < total;) {
    std::size_t n = std::min(ioSize, total - sent);
    auto w = co_await c->Write(asio::buffer(buf.data(), n));
    if (!w) {
      std::fprintf(stderr, "write: %s\n", w.err->message.c_str());
      std::exit(1);
    }
    sent += n;
  }
}

awaitable<void> ReceiveAll(ConnPtr c, std::size_t total) {
  std::vector<char> buf(ioSize);
  for (std::size_t got = 0; got < total;) {
    auto r = co_await c->Read(asio::buffer(buf));
    if (!r) {
      std::fprintf(stderr, "read: %s after %zu bytes\n", r.error().message.c_str(), got);
      std::exit(1);
    }
    got += *r;
  }
}

// Counts down the receivers of one transfer and tells the main thread when all are done.
struct Finish {
  explicit Finish(int n) : left(n) {}
  std::atomic<int> left;
  std::promise<void> done;
  void One() {
    if (--left == 0) done.set_value();
  }
};

double PlainTcp(Loop& send, Loop& recv, std::size_t total) {
  Ends e = TcpPairAcross(send, recv);
  Finish fin(1);
  auto start = Clock::now();
  Spawn(recv.executor(), [&]() -> awaitable<void> {
    co_await ReceiveAll(e.receiver, total);
    fin.One();
  });
  Spawn(send.executor(), SendAll(e.sender, total));
  fin.done.get_future().get();
  double secs = Seconds(Clock::now() - start).count();
  send.RunSync([&]() -> awaitable<void> {
    e.sender->Close();
    co_return;
  });
  recv.RunSync([&]() -> awaitable<void> {
    e.receiver->Close();
    co_return;
  });
  return secs;
}

double Multiplexed(Loop& send, Loop& recv, std::size_t total, int streams) {
  Ends e = TcpPairAcross(send, recv);
  auto client = send.RunSync([&]() -> awaitable<std::shared_ptr<mux::Client>> {
    co_return mux::NewClient(std::make_shared<TaskGroup>(e.sender->get_executor()), e.sender);
  });
  auto server = recv.RunSync([&]() -> awaitable<std::shared_ptr<mux::Session>> {
    co_return mux::NewServer(std::make_shared<TaskGroup>(e.receiver->get_executor()), e.receiver);
  });
  const std::size_t each = total / streams;
  Finish fin(streams);
  auto start = Clock::now();
  Spawn(recv.executor(), [&]() -> awaitable<void> {
    for (int i = 0; i < streams; ++i) {
      auto st = co_await server->Accept();
      if (!st) {
        std::fprintf(stderr, "accept: %s\n", st.error().message.c_str());
        std::exit(1);
      }
      Spawn(recv.executor(), [&fin, st = *st, each]() -> awaitable<void> {
        co_await ReceiveAll(st, each);
        st->Close();
        fin.One();
      });
    }
  });
  send.RunSync([&]() -> awaitable<void> {
    for (int i = 0; i < streams; ++i) {
      auto st = client->OpenStream();
      Spawn(send.executor(), [st = *st, each]() -> awaitable<void> {
        co_await SendAll(st, each);
        st->Close();
      });
    }
    co_return;
  });
  fin.done.get_future().get();
  double secs = Seconds(Clock::now() - start).count();
  send.RunSync([&]() -> awaitable<void> {
    client->Close();
    co_return;
  });
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (argc > 3) ioSize = std::strtoul(argv[3], nullptr, 10) << 10;
  const std::size_t total = mib << 20;
  if (ioSize == 0 || total == 0 || rounds < 1) {
    std::fprintf(stderr, "usage: bench_mux [MiB] [rounds] [KiB per write and read]\n");
    return 2;
  }

  // Pipes that fill up say so in the log; count those lines instead of printing them.
  std::atomic<long> fullLines{0};
  mv::SetLogSink([&](std::string_view) { ++fullLines; });

  mv::Loop send, recv;
  send.Start();
  recv.Start();
  double tcp = 1e9, one = 1e9, sixteen = 1e9;
  for (int r = 0; r < rounds; ++r) {
    tcp = std::min(tcp, PlainTcp(send, recv, total));
    one = std::min(one, Multiplexed(send, recv, total, 1));
    sixteen = std::min(sixteen, Multiplexed(send, recv, total, 16));
  }
  auto rate = [&](double secs) { return static_cast<double>(total) / (1 << 20) / secs; };
  std::printf("transfer: %zu MiB, %zu KiB writes and reads, best of %d rounds\n", mib,
              ioSize / 1024, rounds);
  std::printf("plain tcp:            %8.1f MiB/s  (%.3f s)\n", rate(tcp), tcp);
  std::printf("mux, one stream:      %8.1f MiB/s  (%.3f s)\n", rate(one), one);
  std::printf("mux, sixteen streams: %8.1f MiB/s  (%.3f s)\n", rate(sixteen), sixteen);
  std::printf("pipe-full log lines:  %ld\n", fullLines.load());
  std::printf("ratios: one_stream=%.2f sixteen_streams=%.2f\n", tcp / one, tcp / sixteen);
  send.Stop();
  recv.Stop();
  return 0;
}
