// A raw SOCKS5 client for tests: the greeting done by hand, then whatever the test writes.
#pragma once

#include "net/tcp.hpp"

#include <chrono>
#include <string>

namespace mvtest {

// A connection to the SOCKS server at `addr` past the no-authentication greeting; null when
// the server did not select that method.
inline mv::awaitable<std::shared_ptr<mv::TcpConn>> Greeted(std::string addr) {
  auto c = co_await mv::DialTcp(addr, std::chrono::seconds(2));
  if (!c) co_return nullptr;
  const unsigned char hello[] = {5, 1, 0};
  co_await (*c)->Write(mv::asio::buffer(hello));
  unsigned char method[2];
  if (!co_await mv::ReadFull(**c, mv::asio::buffer(method)) || method[1] != 0) co_return nullptr;
  co_return *c;
}

// Everything the peer sends until the connection ends.
inline mv::awaitable<std::string> ReadAll(std::shared_ptr<mv::TcpConn> c) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = co_await c->Read(mv::asio::buffer(buf));
    if (!n) co_return out;
    out.append(buf, *n);
  }
}

// A CONNECT request for a host name.
inline std::string ConnectRequest(const std::string& host, std::uint16_t port) {
  std::string r = {5, 1, 0, 3, static_cast<char>(host.size())};
  r += host;
  r += static_cast<char>(port >> 8);
  r += static_cast<char>(port & 0xff);
  return r;
}

}  // namespace mvtest
