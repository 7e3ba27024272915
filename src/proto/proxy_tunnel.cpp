#include "proto/proxy_tunnel.hpp"

#include "base/log.hpp"
#include "proto/socks5_conn.hpp"
#include "proto/socks5_copy_loop.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <array>

namespace mv {

namespace {

// The most of the application's first bytes that go with the request: a TLS record's worth.
constexpr std::size_t kFirstBytesMax = 16384;

// Writes the stream's first bytes; a failure is logged and closes both ends.
awaitable<bool> WriteFirst(const ConnPtr& local, const ConnPtr& tunnel, const Result<std::string>& first,
                           Duration timeout) {
  tunnel->SetWriteDeadline(DeadlineIn(timeout));
  std::optional<Error> err;
  if (!first) err = first.error();
  else if (auto w = co_await tunnel->Write(asio::buffer(*first)); w.err) err = *w.err;
  if (!err) co_return true;
  Log("fail to write Request through tunnel: %s", *err);
  Log("timeout: %v", timeout);
  local->Close();
  tunnel->Close();
  co_return false;
}

// What the application sends within `wait` of its answer (possibly nothing: its server may
// speak first), or the error that ended it.
awaitable<Result<std::string>> FirstBytes(const ConnPtr& local, Duration wait) {
  local->SetReadDeadline(DeadlineIn(wait));
  Result<std::size_t> n = Fail(Error::Timeout());
  std::array<char, kFirstBytesMax> buf;
  if (auto ready = co_await local->WaitReadable(); !ready) n = Fail(ready.error());
  else n = co_await local->Read(asio::buffer(buf));
  if (n) co_return std::string(buf.data(), *n);
  if (n.error().Is(ErrorKind::timeout)) co_return std::string();
  co_return Fail(n.error());
}

// The far-to-local direction: the remote proxy's reply first, consumed here since the local
// client has had its answer already; a refusal, or a stream that ends before a whole reply,
// closes both ends. Then the plain relay.
awaitable<void> FarToLocal(std::string target, ConnPtr tunnel, ConnPtr local, Duration timeout) {
  tunnel->SetReadDeadline(BudgetDeadline(timeout));
  auto reply = co_await ReadSocksReply(*tunnel);
  if (!reply || reply->Rep != kSocksRepSucceeded) {
    if (!reply) Log("no reply through tunnel for %s: %s", LogSafe(target), reply.error());
    else Log("remote proxy refused %s: reply %d", LogSafe(target), reply->Rep);
    local->Close();
    tunnel->Close();
    co_return;
  }
  co_await CopyOneWayTimeout(std::move(tunnel), std::move(local), timeout);
}

}  // namespace

awaitable<void> TunnelTCP(SocksRequest request, ConnPtr local, ConnPtr tunnel, Duration timeout,
                          Duration firstBytesWait) {
  Result<std::string> first = EncodeSocksRequest(request);
  // Another command's reply carries what only the remote proxy knows (BIND's second reply, the
  // relay address of UDP ASSOCIATE): the client gets the remote proxy's own.
  if (!first || request.Cmd != kSocksCmdConnect) {
    if (co_await WriteFirst(local, tunnel, first, timeout)) co_await CopyLoopTimeout(local, tunnel, timeout);
    co_return;
  }
  // A CONNECT is answered before the remote proxy has: the application's first bytes go with
  // the request instead of a round trip later. The bound address is the remote proxy's to know.
  local->SetWriteDeadline(BudgetDeadline(timeout));
  const SocksReply reply{kSocksRepSucceeded, kSocksAtypIPv4, "0.0.0.0", 0};
  if (auto w = co_await WriteSocksReply(*local, reply); !w) {
    local->Close();
    tunnel->Close();
    co_return;
  }
  auto app = co_await FirstBytes(local, firstBytesWait);
  if (!app) {  // gone before it said anything
    local->Close();
    tunnel->Close();
    co_return;
  }
  first->append(*app);
  if (!co_await WriteFirst(local, tunnel, first, timeout)) co_return;

  using namespace asio::experimental::awaitable_operators;
  // Named arguments: GCC 12 destroys braced temporaries of a co_await expression twice.
  std::string target = SockAddrString(request.DstHost, request.DstPort);
  ConnPtr up = local, down = tunnel;
  co_await (CopyOneWayTimeout(up, down, timeout) &&
            FarToLocal(std::move(target), std::move(tunnel), std::move(local), timeout));
}

}  // namespace mv
