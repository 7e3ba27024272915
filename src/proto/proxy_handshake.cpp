/*
 * Sends the cookie and waits for the proxy's two-byte verdict on the connection that later carries
 * the tunnel. The steps run strictly in order; the first failure ends the exchange and leaves the
 * connection open.
 */
#include "proto/proxy_handshake.hpp"

#include "model/error_status.hpp"

#include <array>
#include <cstdint>
#include <limits>

namespace mv {

awaitable<Result<void>> ClientInitializeData(ConnPtr conn, Cookie cookie) {
  const std::string json = cookie.String();
  // The length field has 16 bits; a longer cookie would desynchronise the stream.
  if (json.size() > std::numeric_limits<std::uint16_t>::max())
    co_return Fail(Error::Other("proxy cookie too long"));
  // High byte first: a 300-byte cookie gives 0x01, 0x2C.
  const std::array<std::uint8_t, 2> len = {static_cast<std::uint8_t>(json.size() >> 8),
                                           static_cast<std::uint8_t>(json.size())};
  if (auto w = co_await conn->Write(asio::buffer(len)); !w) co_return Fail(*w.err);
  if (auto w = co_await conn->Write(asio::buffer(json)); !w) co_return Fail(*w.err);

  // The buffer holds the status alone, so bytes sent after it stay unread for the next layer.
  std::array<std::uint8_t, 2> status{};
  if (auto r = co_await ReadFull(*conn, asio::buffer(status)); !r) co_return Fail(r.error());
  // 0x00 0xC8 gives 200 and accepts; 0x01 0x93 gives 403 and fails.
  const int code = status[0] << 8 | status[1];
  if (code != kProxyStatusAccepted) co_return Fail(ErrorStatus{code}.AsError());
  co_return Result<void>{};
}

awaitable<Result<ConnPtr>> CreateDataTunnel(ConnPtr conn, Cookie cookie) {
  if (auto r = co_await ClientInitializeData(conn, std::move(cookie)); !r)
    co_return Fail(r.error());
  co_return conn;
}

}  // namespace mv
