#include "proto/socks5_server.hpp"

#include "base/log.hpp"
#include "net/served_connection.hpp"

#include <algorithm>

namespace mv::socks5 {

std::shared_ptr<Server> NewServer(Executor ex, std::string addr, Duration timeout,
                                  std::shared_ptr<Handler> handler,
                                  std::shared_ptr<ServerAuthenticator> auth,
                                  AcceptBackoff backoff, Duration negotiationTimeout) {
  return std::make_shared<Server>(std::move(ex), std::move(addr), timeout, std::move(handler),
                                  std::move(auth), backoff, negotiationTimeout);
}

Server::Server(Executor ex, std::string addr, Duration timeout, std::shared_ptr<Handler> handler,
               std::shared_ptr<ServerAuthenticator> auth, AcceptBackoff backoff,
               Duration negotiationTimeout)
    : addr_(std::move(addr)),
      timeout_(timeout),
      negotiationTimeout_(negotiationTimeout),
      handler_(std::move(handler)),
      auth_(std::move(auth)),
      backoff_(backoff),
      acceptPause_(ex),
      msgCh_(ex, 0),
      tasks_(ex) {}

awaitable<Error> Server::ListenAndServe() {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  auto listener = TcpListener::Listen(ex, addr_.empty() ? ":1080" : addr_);
  if (!listener) co_return listener.error();
  auto err = co_await Serve(*listener);
  (*listener)->Close();
  co_return err;
}

awaitable<Error> Server::Serve(std::shared_ptr<TcpListener> listener) {
  auto self = shared_from_this();
  if (started_) co_return Error::Other("SOCKS server already started");
  started_ = true;
  tasks_.Spawn([self, listener]() { return self->acceptLoop(listener); });
  for (;;) {
    auto msg = co_await msgCh_.Recv();
    if (!msg) {  // the wait was cancelled: the server ends as if accepting had failed
      end();
      // Cancelled itself, this task cannot wait: the members end on their own.
      tasks_.Cancel();
      co_return Error::Closed();
    }
    if (auto* auth = std::get_if<std::shared_ptr<ServerAuthenticator>>(&*msg)) {
      auth_ = std::move(*auth);
    } else if (auto* handler = std::get_if<std::shared_ptr<Handler>>(&*msg)) {
      if (*handler) handler_ = std::move(*handler);
    } else {
      auto& accepted = std::get<ret>(*msg).conn;
      if (!accepted) {
        end();
        co_await tasks_.CancelAndWait();
        co_return std::move(accepted.error());
      }
      tasks_.Spawn([self, c = std::move(*accepted), timeout = timeout_, negotiation = negotiationTimeout_,
                    auth = auth_, handler = handler_]() -> awaitable<void> {
        {
          const Executor ex = co_await asio::this_coro::executor;
          ServedConnection counted(ex);
          co_await serveConn(c, timeout, negotiation, auth, handler);
        }
        self->acceptPause_.cancel();  // its descriptor is free: accepting may succeed now
      });
    }
  }
}

void Server::end() {
  Log("SOCKS server ends");
  msgCh_.Close();
  if (handler_) handler_->Quit();
}

awaitable<void> Server::acceptLoop(std::shared_ptr<TcpListener> listener) {
  auto self = shared_from_this();
  Duration delay = Duration::zero();
  for (;;) {
    auto c = co_await listener->Accept();
    if (!c && c.error().temporary) {
      delay = backoff_.Next(delay);
      acceptPause_.expires_after(delay);
      co_await acceptPause_.async_wait(use_tuple);
      continue;
    }
    delay = Duration::zero();
    const bool failed = !c;
    ConnPtr conn = c ? *c : nullptr;
    Result<ConnPtr> accepted = Fail(Error::Closed());
    if (c) accepted = conn;
    else accepted = Fail(c.error());
    // Built apart from the co_await: GCC 12 destroys braced temporaries there twice.
    Msg msg(ret{std::move(accepted)});
    if (!co_await msgCh_.Send(std::move(msg))) {
      if (conn) conn->Close();
      co_return;
    }
    if (failed) co_return;
  }
}

awaitable<bool> Server::ServeConn(ConnPtr c) {
  auto self = shared_from_this();
  // Built apart from the co_await: GCC 12 destroys braced temporaries there twice.
  Msg msg(ret{c});
  if (co_await msgCh_.Send(std::move(msg))) co_return true;
  c->Close();
  co_return false;
}

awaitable<void> Server::serveConn(ConnPtr c, Duration timeout,
                                  Duration negotiationTimeout,
                                  std::shared_ptr<ServerAuthenticator> auth,
                                  std::shared_ptr<Handler> handler) {
  auto conn = SocksConn::Make(std::move(c), timeout);
  if (negotiationTimeout > Duration::zero()) conn->LimitNegotiation(DeadlineIn(negotiationTimeout));
  if (auth) {
    if (auto ok = co_await auth->ServerAuthenticate(conn); !ok) {
      conn->Close();
      co_return;
    }
  }
  if (!handler) {
    conn->Close();
    co_return;
  }
  co_await handler->ServeSocks(conn);
}

awaitable<void> Server::ChangeAuth(std::shared_ptr<ServerAuthenticator> auth) {
  auto self = shared_from_this();
  Msg msg(std::in_place_index<0>, std::move(auth));
  co_await msgCh_.Send(std::move(msg));
}

awaitable<void> Server::ChangeHandler(std::shared_ptr<Handler> handler) {
  auto self = shared_from_this();
  Msg msg(std::in_place_index<1>, std::move(handler));
  co_await msgCh_.Send(std::move(msg));
}

}  // namespace mv::socks5
