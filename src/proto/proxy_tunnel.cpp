#include "proto/proxy_tunnel.hpp"

#include "base/log.hpp"
#include "proto/socks5_conn.hpp"
#include "proto/socks5_copy_loop.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace mv {

namespace {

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

awaitable<void> TunnelTCP(SocksRequest request, ConnPtr local, ConnPtr tunnel, Duration timeout) {
  tunnel->SetWriteDeadline(DeadlineIn(timeout));
  if (auto w = co_await WriteSocksRequest(*tunnel, request); !w) {
    Log("fail to write Request through tunnel: %s", *w.err);
    Log("timeout: %v", timeout);
    local->Close();
    tunnel->Close();
    co_return;
  }
  // Answered before the remote proxy has: the application's first bytes follow the request
  // at once instead of a round trip later. The bound address is the remote proxy's to know.
  local->SetWriteDeadline(BudgetDeadline(timeout));
  const SocksReply reply{kSocksRepSucceeded, kSocksAtypIPv4, "0.0.0.0", 0};
  if (auto w = co_await WriteSocksReply(*local, reply); !w) {
    local->Close();
    tunnel->Close();
    co_return;
  }
  using namespace asio::experimental::awaitable_operators;
  // Named arguments: GCC 12 destroys braced temporaries of a co_await expression twice.
  std::string target = SockAddrString(request.DstHost, request.DstPort);
  ConnPtr up = local, down = tunnel;
  co_await (CopyOneWayTimeout(up, down, timeout) &&
            FarToLocal(std::move(target), std::move(tunnel), std::move(local), timeout));
}

}  // namespace mv
