// The SOCKS5 server core: accepts connections and hands each one, after the negotiation of
// an optional authenticator, to a pluggable handler.
#pragma once

#include "base/chan.hpp"
#include "base/task_group.hpp"
#include "net/tcp.hpp"
#include "proto/socks5_auth.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <string>
#include <variant>

namespace mv::socks5 {

class Handler {
 public:
  virtual ~Handler() = default;
  // Called once, when the server that holds the handler ends.
  virtual void Quit() = 0;
  // Serves one connection on the connection's task and owns it: it must close it.
  virtual awaitable<void> ServeSocks(SocksConnPtr conn) = 0;
};

using mv::AcceptBackoff;

// How long a connection may take to send its greeting and its request, together: a peer
// that connects and stalls holds a descriptor and a task until then (docs/backend.md).
inline constexpr Duration kNegotiationTimeout = std::chrono::seconds(30);

class Server : public std::enable_shared_from_this<Server> {
 public:
  // `timeout` is each connection's budget per step and the relays' idle time;
  // `negotiationTimeout` (zero: none) bounds the greeting and request together.
  Server(Executor ex, std::string addr, Duration timeout, std::shared_ptr<Handler> handler,
         std::shared_ptr<ServerAuthenticator> auth, AcceptBackoff backoff,
         Duration negotiationTimeout);

  // Listens on TCP at the address (port 1080 of all interfaces when it is empty) and serves
  // until accepting fails for good; that error, or the listen error at once.
  awaitable<Error> ListenAndServe();
  // Serves on a listener that the caller opened and may close to end the server. Returns
  // when accepting fails for good, with that error, once the connections being served
  // have been cancelled and have ended. A server serves once.
  awaitable<Error> Serve(std::shared_ptr<TcpListener> listener);

  // Hand a new value to the serving loop; they return once it has been taken, or at once
  // when the server has ended. Connections accepted afterwards use it, running ones keep
  // theirs. A null authenticator means no negotiation; a null handler is ignored.
  awaitable<void> ChangeAuth(std::shared_ptr<ServerAuthenticator> auth);
  awaitable<void> ChangeHandler(std::shared_ptr<Handler> handler);

  // Serves `c` as a connection accepted from the listener; false (and `c` closed) once the
  // server has ended. For a client in the same process, which needs no socket to reach us.
  awaitable<bool> ServeConn(ConnPtr c);

  Duration GetTimeout() const { return timeout_; }

 private:
  // What the accepting task hands to the serving loop.
  struct ret {
    Result<ConnPtr> conn;
  };
  // One inbox for everything the loop waits on, so that no message is lost to a race of
  // two receives. Closed when the server ends, which releases every waiting sender.
  using Msg = std::variant<std::shared_ptr<ServerAuthenticator>, std::shared_ptr<Handler>, ret>;

  awaitable<void> acceptLoop(std::shared_ptr<TcpListener> listener);
  static awaitable<void> serveConn(ConnPtr c, Duration timeout,
                                   Duration negotiationTimeout,
                                   std::shared_ptr<ServerAuthenticator> auth,
                                   std::shared_ptr<Handler> handler);
  void end();

  std::string addr_;
  Duration timeout_;
  Duration negotiationTimeout_;
  std::shared_ptr<Handler> handler_;
  std::shared_ptr<ServerAuthenticator> auth_;
  AcceptBackoff backoff_;
  asio::steady_timer acceptPause_;  // a connection's end cuts it short
  Chan<Msg> msgCh_;
  TaskGroup tasks_;  // the accepting task and one task per connection
  bool started_ = false;
};

std::shared_ptr<Server> NewServer(Executor ex, std::string addr, Duration timeout,
                                  std::shared_ptr<Handler> handler,
                                  std::shared_ptr<ServerAuthenticator> auth = nullptr,
                                  AcceptBackoff backoff = {},
                                  Duration negotiationTimeout = kNegotiationTimeout);

}  // namespace mv::socks5
