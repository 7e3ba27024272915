// Routes every connection of the local SOCKS5 proxy: negotiates, reads the request, and
// either relays it directly or through a stream of the current data tunnel, which one
// dispatcher task per backend start owns. Loop thread only.
#pragma once

#include "backend/data_tunnel.hpp"
#include "backend/status_board.hpp"
#include "base/chan.hpp"
#include "model/proxy_domains.hpp"
#include "proto/socks5_codec.hpp"
#include "proto/socks5_server.hpp"

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace mv {

class clientTunnelConnector;

class clientSocksHandler final : public socks5::Handler,
                                 public std::enable_shared_from_this<clientSocksHandler> {
 public:
  // `domains` may be null (no name is listed); `board` counts the connections each way and
  // shows the dispatcher's tunnel; `tunnelBudget` is what every request for a new tunnel
  // may take.
  clientSocksHandler(Executor ex, bool proxyAll, std::shared_ptr<const DomainSet> domains,
                     std::shared_ptr<clientTunnelConnector> tun,
                     std::shared_ptr<statusBoard> board,
                     Duration tunnelBudget = std::chrono::seconds(300));

  // The SOCKS server ended: the dispatcher closes its tunnel, waiting requests are closed.
  void Quit() override;
  awaitable<void> ServeSocks(SocksConnPtr conn) override;

  // Whether `host` goes through the tunnel: proxy-all, or any label suffix of it listed.
  bool needTunnel(std::string_view host) const;
  awaitable<void> directConnect(SocksRequest request, SocksConnPtr conn);
  // The dispatcher, from the first tunnel until Quit.
  awaitable<void> run(std::shared_ptr<dataTunnel> tunnel);
  // The dispatcher of a run that found no tunnel: tunnel requests are closed at once (direct
  // ones are served as ever) until switchTunnel hands it one; from then on it is run's.
  awaitable<void> runWithoutTunnel();
  // Hands a better tunnel to the dispatcher; closes it when the handler has quit.
  awaitable<void> switchTunnel(std::shared_ptr<dataTunnel> tunnel);
  // The dispatcher's current tunnel (null when it has none), and a wait that ends when the
  // dispatcher takes another one or at `until`, whichever comes first. One waiter at a time:
  // the search for a faster transport.
  std::shared_ptr<dataTunnel> tunnel() const { return current_.lock(); }
  awaitable<void> tunnelChange(TimePoint until);

  // Written under the backend's lock, read by every connection without it.
  std::atomic<bool> proxyAll;

 private:
  struct connectionRequest {
    // One dataConnection, or closed when none can be had.
    std::shared_ptr<Chan<std::shared_ptr<dataConnection>>> ret;
  };
  struct getDataConnectionRet {
    std::shared_ptr<dataTunnel> tunnel;
    std::shared_ptr<dataConnection> conn;
  };
  awaitable<getDataConnectionRet> getDataConnection(std::shared_ptr<dataTunnel> tunnel);
  // The dispatcher names its tunnel at every turn: to the board, and to a waiter when it
  // is another one.
  void setCurrent(const std::shared_ptr<dataTunnel>& tunnel);
  // Answers `rep` (a failure) and closes: for a request no route can serve.
  awaitable<void> refuse(SocksRequest request, SocksConnPtr conn, std::uint8_t rep, std::string why);

  std::shared_ptr<const DomainSet> proxyDomains;
  std::shared_ptr<clientTunnelConnector> tun;
  std::shared_ptr<statusBoard> board_;
  Duration tunnelBudget_;
  std::weak_ptr<dataTunnel> current_;
  asio::steady_timer changed_;  // cancelled to wake the waiter of tunnelChange
  // `ch` and `tunCh` as one inbox of the dispatcher (capacity 0: a sender waits until the
  // dispatcher takes its item); closing it is `quit`.
  Chan<std::variant<connectionRequest, std::shared_ptr<dataTunnel>>> inbox_;
};

}  // namespace mv
