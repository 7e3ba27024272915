#include "backend/socks_handle.hpp"

#include "backend/tunnel_connector.hpp"
#include "base/log.hpp"
#include "base/printf.hpp"
#include "net/tcp.hpp"
#include "proto/proxy_tunnel.hpp"
#include "proto/socks5_auth.hpp"
#include "proto/socks5_copy_loop.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace mv {

// Members initialise in the order the class declares them, so changed_ must be declared before
// inbox_, which moves `ex` away.
clientSocksHandler::clientSocksHandler(Executor ex, bool proxyAll_,
                                       std::shared_ptr<const DomainSet> domains,
                                       std::shared_ptr<clientTunnelConnector> tun_,
                                       std::shared_ptr<statusBoard> board,
                                       Duration budget)
    : proxyAll(proxyAll_),
      proxyDomains(std::move(domains)),
      tun(std::move(tun_)),
      board_(std::move(board)),
      tunnelBudget_(budget),
      changed_(ex),
      inbox_(std::move(ex)) {}

void clientSocksHandler::Quit() {
  Log("clientSocksHandler::Quit");
  inbox_.Close();
}

// The proxyAll switch overrides the list and is read afresh for each connection; without it, a
// null or empty list sends every host direct.
bool clientSocksHandler::needTunnel(std::string_view host) const {
  if (proxyAll.load()) return true;
  if (!proxyDomains || proxyDomains->empty()) return false;
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Every suffix that starts at a label, trimmed of dots at both ends, down to the last
  // label alone.
  std::size_t start = 0;
  for (;;) {
    std::string_view suffix(lower);
    suffix.remove_prefix(start);
    while (!suffix.empty() && suffix.front() == '.') suffix.remove_prefix(1);
    while (!suffix.empty() && suffix.back() == '.') suffix.remove_suffix(1);
    if (proxyDomains->contains(std::string(suffix))) return true;
    auto dot = lower.find('.', start);
    if (dot == std::string::npos) return false;
    start = dot + 1;
  }
}

awaitable<void> clientSocksHandler::ServeSocks(SocksConnPtr conn) {
  AnonymousServerAuthenticator auth;
  if (auto r = co_await auth.ServerAuthenticate(conn); !r) {
    conn->Close();
    co_return;
  }
  conn->SetReadDeadline(conn->NegotiationStepDeadline());
  auto request = co_await ReadSocksRequest(*conn);
  if (!request) {
    Log("error in ReadSocksRequest: %s", request.error());
    conn->Close();
    co_return;
  }
  // A name that no lookup can take whole: empty (it would reach this machine) or cut short
  // by a NUL (it would reach the name before it). No route can serve it.
  if (request->DstHost.empty() || request->DstHost.find('\0') != std::string::npos) {
    co_await refuse(*request, std::move(conn), kSocksRepHostUnreachable, "host unreachable");
    co_return;
  }
  // Decided once per connection: flipping the switch later does not move a relay already running.
  const bool tunnelled = needTunnel(request->DstHost);
  // Through the tunnel the service answers the command; the direct relay only connects.
  if (!tunnelled && request->Cmd != kSocksCmdConnect) {
    co_await refuse(*request, std::move(conn), kSocksRepCommandNotSupported,
                    Sprintf("command %d not supported", request->Cmd));
    co_return;
  }
  // Open until this connection has been served, whichever way it went.
  auto counted = board_->countConnection(tunnelled ? Route::tunnelled : Route::direct);
  if (!tunnelled) {
    co_await directConnect(std::move(*request), std::move(conn));
    co_return;
  }

  auto ret = std::make_shared<Chan<std::shared_ptr<dataConnection>>>(conn->get_executor());
  connectionRequest req{ret};
  std::variant<connectionRequest, std::shared_ptr<dataTunnel>> msg(std::move(req));
  if (!co_await inbox_.Send(std::move(msg))) {  // the handler quit first
    conn->Close();
    co_return;
  }
  auto dc = co_await ret->Recv();
  // Either the dispatcher closed the channel because it got no tunnel, or it sent a null
  // connection.
  if (!dc || !*dc) {
    Log("error to get a tunnel connection");
    conn->Close();
    co_return;
  }
  ConnPtr tunnelConn = std::move(*dc);
  // Read before the call, because argument evaluation order is unspecified and the same call moves
  // conn away.
  Duration timeout = conn->Timeout();
  co_await TunnelTCP(std::move(*request), std::move(conn), std::move(tunnelConn), timeout);
}

awaitable<void> clientSocksHandler::refuse(SocksRequest request, SocksConnPtr conn,
                                           std::uint8_t rep, std::string why) {
  Log("refused SOCKS request to %s: %s", LogSafe(SockAddrString(request.DstHost, request.DstPort)), why);
  // Keeps a client that does not read from holding this task; the write's result is ignored since
  // the connection closes either way.
  conn->SetWriteDeadline(BudgetDeadline(conn->Timeout()));
  const SocksReply reply{rep, kSocksAtypIPv4, "0.0.0.0", 0};
  co_await WriteSocksReply(*conn, reply);
  conn->Close();
}

awaitable<void> clientSocksHandler::directConnect(SocksRequest request, SocksConnPtr conn) {
  auto target = SockAddrString(request.DstHost, request.DstPort);
  Log("direct connect: %s", LogSafe(target));
  auto out = co_await DialTcp(target, conn->Timeout());
  if (!out) {
    // The dial error repeats the target.
    Log("error in direct connection to remote target %s: %s", LogSafe(target),
        LogSafe(out.error().message));
    conn->Close();
    co_return;
  }
  // The reply names the outgoing socket's local address, so it can be built only after the dial
  // has succeeded.
  auto local = NetAddrToSocksAddr((*out)->LocalAddr());
  conn->SetWriteDeadline(BudgetDeadline(conn->Timeout()));
  SocksReply reply{kSocksRepSucceeded, local.HostType, local.Host, local.Port};
  if (auto w = co_await WriteSocksReply(*conn, reply); w.err) {
    Log("error in sending reply: %s", *w.err);
    conn->Close();
    (*out)->Close();
    co_return;
  }
  ConnPtr outConn = std::move(*out);
  Duration timeout = conn->Timeout();
  co_await CopyLoopTimeout(std::move(conn), std::move(outConn), timeout);
  Log("direct connection done");
}

// A tunnel that yields no stream is closed and replaced, and the loop tries again on the new one;
// it ends with a stream, or with an empty pair once the connector fails. The dispatcher takes no
// other message meanwhile, so later requests and switches wait behind this one.
awaitable<clientSocksHandler::getDataConnectionRet> clientSocksHandler::getDataConnection(
    std::shared_ptr<dataTunnel> tunnel) {
  for (;;) {
    if (tunnel) {
      auto dc = co_await tunnel->newDataConnection();
      if (dc) co_return getDataConnectionRet{std::move(tunnel), std::move(dc)};
      tunnel->close();
      tunnel.reset();
    }
    auto fresh = co_await tun->getDataTunnel(tunnelBudget_);
    if (!fresh) co_return getDataConnectionRet{};
    Log("mux Client established.");
    tunnel = std::move(*fresh);
  }
}

awaitable<void> clientSocksHandler::run(std::shared_ptr<dataTunnel> current) {
  // Keeps the handler alive while the dispatcher runs, whoever else lets go of it.
  auto self = shared_from_this();
  setCurrent(current);
  for (;;) {
    auto msg = co_await inbox_.Recv();
    if (!msg) break;  // quit
    if (auto* req = std::get_if<connectionRequest>(&*msg)) {
      auto got = co_await getDataConnection(std::move(current));
      // current was moved away above, so it must be set again even when the result is empty; the
      // next request then starts by getting a tunnel.
      current = std::move(got.tunnel);
      setCurrent(current);
      auto ret = req->ret;
      if (got.conn) {
        // Only Close uncounts a stream; merely dropping it would leave the count one too high and
        // keep a replaced tunnel open.
        if (!co_await ret->Send(got.conn)) got.conn->Close();  // the requester is gone
      } else {
        ret->Close();
      }
      continue;
    }
    Log("switch tunnel");
    // With 3 streams open the old tunnel lives until the third closes; with none it closes itself
    // at once.
    if (current) co_await current->setActive(false);
    current = std::move(std::get<std::shared_ptr<dataTunnel>>(*msg));
    setCurrent(current);
  }
  if (current) current->close();
  setCurrent(nullptr);
}

awaitable<void> clientSocksHandler::runWithoutTunnel() {
  auto self = shared_from_this();
  setCurrent(nullptr);
  for (;;) {
    auto msg = co_await inbox_.Recv();
    if (!msg) co_return;  // quit
    if (auto* req = std::get_if<connectionRequest>(&*msg)) {
      req->ret->Close();
      continue;
    }
    co_return co_await run(std::move(std::get<std::shared_ptr<dataTunnel>>(*msg)));
  }
}

void clientSocksHandler::setCurrent(const std::shared_ptr<dataTunnel>& tunnel) {
  board_->setTunnel(tunnel);
  // Requests served by the same tunnel stop here, so waiters wake only on a real change.
  if (current_.lock() == tunnel) return;
  current_ = tunnel;
  changed_.cancel();
}

// Returns on a change or at `until` without saying which, and a change made before the wait is not
// remembered, so callers must check the tunnel before and after. Setting the expiry also cancels a
// wait already pending, so this suits one waiter at a time.
awaitable<void> clientSocksHandler::tunnelChange(TimePoint until) {
  changed_.expires_at(until);
  co_await changed_.async_wait(use_tuple);
}

awaitable<void> clientSocksHandler::switchTunnel(std::shared_ptr<dataTunnel> tunnel) {
  // The message takes a copy, leaving this reference to close the tunnel if the dispatcher has
  // quit.
  std::variant<connectionRequest, std::shared_ptr<dataTunnel>> msg(tunnel);
  if (!co_await inbox_.Send(std::move(msg))) tunnel->close();
}

}  // namespace mv
