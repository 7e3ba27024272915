#include "proto/socks5_dialer.hpp"

#include "net/tcp.hpp"

namespace mv {

awaitable<Result<SocksConnPtr>> SocksDialer::Dial(std::string address) const {
  const Duration timeout = Timeout;
  const auto auth = Auth;
  auto tcp = co_await DialTcp(address, timeout);
  if (!tcp) co_return Fail(tcp.error());
  auto conn = SocksConn::Make(std::move(*tcp), timeout);
  if (auth) {
    if (auto ok = co_await auth->ClientAuthenticate(conn); !ok) {
      conn->Close();
      co_return Fail(ok.error());
    }
  }
  co_return conn;
}

}  // namespace mv
