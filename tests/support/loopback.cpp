/*
 * Dials a listener on a port picked by the kernel and accepts afterwards: the handshake completes
 * in the listen backlog, so one coroutine can do both in turn.
 */
#include "support/loopback.hpp"

#include <stdexcept>

namespace mvtest {

mv::awaitable<std::pair<std::shared_ptr<mv::TcpConn>, std::shared_ptr<mv::TcpConn>>> TcpPair() {
  auto ex = co_await mv::CurrentExecutor();
  auto ln = mv::TcpListener::Listen(ex, "127.0.0.1:0");
  if (!ln) throw std::runtime_error(ln.error().message);
  auto addr = (*ln)->LocalAddr().address;
  auto dialed = co_await mv::DialTcp(addr);
  auto accepted = co_await (*ln)->Accept();
  if (!dialed || !accepted) throw std::runtime_error("loopback pair failed");
  (*ln)->Close();
  co_return std::pair{*dialed, *accepted};
}

}  // namespace mvtest
