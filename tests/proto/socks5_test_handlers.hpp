// Handlers and peers for the SOCKS server tests.
#pragma once

#include "base/chan.hpp"
#include "net/tcp.hpp"
#include "proto/socks5_auth.hpp"
#include "proto/socks5_codec.hpp"
#include "proto/socks5_copy_loop.hpp"
#include "proto/socks5_server.hpp"

#include <array>
#include <vector>

namespace mvtest {

// Hands every connection to the test, which then owns it.
class RecordingHandler final : public mv::socks5::Handler {
 public:
  explicit RecordingHandler(mv::Executor ex) : conns(std::move(ex), 16) {}
  void Quit() override { ++quits; }
  mv::awaitable<void> ServeSocks(mv::SocksConnPtr conn) override { co_await conns.Send(conn); }

  mv::Chan<mv::SocksConnPtr> conns;
  int quits = 0;
};

// Does what a SOCKS proxy does for CONNECT: negotiates (when `negotiate`), reads the request,
// connects to the destination, replies with the outbound address and relays.
class ConnectHandler final : public mv::socks5::Handler {
 public:
  explicit ConnectHandler(bool negotiate) : negotiate_(negotiate) {}
  void Quit() override { ++quits; }
  mv::awaitable<void> ServeSocks(mv::SocksConnPtr conn) override {
    if (negotiate_) {
      mv::AnonymousServerAuthenticator auth;
      if (!co_await auth.ServerAuthenticate(conn)) {
        conn->Close();
        co_return;
      }
    }
    conn->SetReadDeadline(mv::BudgetDeadline(conn->Timeout()));
    auto req = co_await mv::ReadSocksRequest(*conn);
    if (!req) {
      conn->Close();
      co_return;
    }
    requests.push_back(*req);
    auto out = co_await mv::DialTcp(mv::SockAddrString(req->DstHost, req->DstPort),
                                    conn->Timeout());
    if (!out) {
      conn->Close();
      co_return;
    }
    auto bound = mv::NetAddrToSocksAddr((*out)->LocalAddr());
    conn->SetWriteDeadline(mv::BudgetDeadline(conn->Timeout()));
    const mv::SocksReply rep{0, bound.HostType, bound.Host, bound.Port};
    if (!co_await mv::WriteSocksReply(*conn, rep)) {
      conn->Close();
      (*out)->Close();
      co_return;
    }
    co_await mv::CopyLoopTimeout(conn, *out, conn->Timeout());
  }

  std::vector<mv::SocksRequest> requests;
  int quits = 0;

 private:
  bool negotiate_;
};

// Sends back whatever each connection sends, until the connection ends.
inline std::shared_ptr<mv::TcpListener> StartEchoServer(mv::Executor ex) {
  auto ln = mv::TcpListener::Listen(ex, "127.0.0.1:0");
  if (!ln) throw std::runtime_error(ln.error().message);
  mv::Spawn(ex, [ex, ln = *ln]() -> mv::awaitable<void> {
    for (;;) {
      auto c = co_await ln->Accept();
      if (!c) co_return;
      mv::Spawn(ex, [c = *c]() -> mv::awaitable<void> {
        std::array<char, 4096> buf;
        for (;;) {
          auto n = co_await c->Read(mv::asio::buffer(buf));
          if (!n || !co_await c->Write(mv::asio::buffer(buf.data(), *n))) break;
        }
        c->Close();
      });
    }
  });
  return *ln;
}

}  // namespace mvtest
