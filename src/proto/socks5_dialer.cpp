#include "proto/socks5_dialer.hpp"

#include "net/tcp.hpp"

namespace mv {

awaitable<Result<SocksConnPtr>> SocksDialer::Dial(std::string address) const {
  const Duration timeout = Timeout;
  const auto auth = Auth;
  Result<ConnPtr> raw = Fail(Error::Closed());
  if (Connect) {
    raw = co_await Connect(address, timeout);
  } else if (auto tcp = co_await DialTcp(address, timeout)) {
    raw = ConnPtr(*std::move(tcp));
  } else {
    raw = Fail(tcp.error());
  }
  if (!raw) co_return Fail(raw.error());
  auto conn = SocksConn::Make(*std::move(raw), timeout);
  if (auth) {
    if (auto ok = co_await auth->ClientAuthenticate(conn); !ok) {
      conn->Close();
      co_return Fail(ok.error());
    }
  }
  co_return conn;
}

}  // namespace mv
