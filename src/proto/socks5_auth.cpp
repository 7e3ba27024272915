#include "proto/socks5_auth.hpp"

#include "base/printf.hpp"
#include "proto/socks5_codec.hpp"

#include <algorithm>
#include <array>

namespace mv {

awaitable<Result<void>> AnonymousServerAuthenticator::ServerAuthenticate(SocksConnPtr conn) {
  conn->SetReadDeadline(conn->NegotiationStepDeadline());
  std::array<std::uint8_t, 255> buf;
  if (auto got = co_await ReadFull(*conn, asio::buffer(buf.data(), 2)); !got)
    co_return Fail(got.error());
  if (buf[0] != kSocksVersion)
    co_return Fail(ErrorKind::other, Sprintf("Unsupported version 0x%02x", buf[0]));
  const std::size_t nmethods = buf[1];
  if (auto got = co_await ReadFull(*conn, asio::buffer(buf.data(), nmethods)); !got)
    co_return Fail(got.error());

  conn->SetWriteDeadline(conn->NegotiationStepDeadline());
  const auto end = buf.begin() + nmethods;
  const bool offered = std::find(buf.begin(), end, kSocksMethodNoAuth) != end;
  const std::array<std::uint8_t, 2> answer{kSocksVersion,
                                           offered ? kSocksMethodNoAuth : kSocksMethodNone};
  auto w = co_await conn->Write(asio::buffer(answer));
  if (w.err) co_return Fail(*w.err);
  if (!offered)
    co_return Fail(ErrorKind::other, Sprintf("NoAuthentication(0x%02x) not found in claimed methods",
                                             kSocksMethodNoAuth));
  co_return Result<void>{};
}

awaitable<Result<void>> AnonymousClientAuthenticator::ClientAuthenticate(SocksConnPtr conn) {
  static constexpr std::array<std::uint8_t, 3> kGreeting{kSocksVersion, 1, kSocksMethodNoAuth};
  conn->SetWriteDeadline(BudgetDeadline(conn->Timeout()));
  auto w = co_await conn->Write(asio::buffer(kGreeting));
  if (w.err) co_return Fail(*w.err);

  conn->SetReadDeadline(BudgetDeadline(conn->Timeout()));
  std::array<std::uint8_t, 2> answer;
  if (auto got = co_await ReadFull(*conn, asio::buffer(answer)); !got) co_return Fail(got.error());
  if (answer[0] != kSocksVersion || answer[1] != kSocksMethodNoAuth)
    co_return Fail(ErrorKind::other,
                   Sprintf("Fail to pass anonymous authentication: (0x%02x, 0x%02x)", answer[0],
                           answer[1]));
  co_return Result<void>{};
}

}  // namespace mv
