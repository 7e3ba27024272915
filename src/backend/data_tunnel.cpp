#include "backend/data_tunnel.hpp"

#include "base/log.hpp"

namespace mv {

namespace {

// Closes the multiplexer and the tunnel when the task ends, also by cancellation.
struct closeOnEnd {
  std::weak_ptr<dataTunnel> tunnel;
  std::shared_ptr<mux::Client> m;
  ~closeOnEnd() {
    m->Close();
    if (auto t = tunnel.lock()) t->close();
  }
};

}  // namespace

dataTunnel::dataTunnel(std::shared_ptr<TaskGroup> tasks, std::shared_ptr<mux::Client> m, ProxyInfo p)
    : tasks_(tasks), m(std::move(m)), p(std::move(p)), inbox_(tasks->executor(), 0) {}

std::shared_ptr<dataTunnel> newDataTunnel(std::shared_ptr<TaskGroup> tasks, ConnPtr conn,
                                          ProxyInfo proxy) {
  auto m = mux::NewClient(tasks, std::move(conn), true);
  auto t = std::make_shared<dataTunnel>(tasks, m, std::move(proxy));
  // A group that is closing already starts no task: the tunnel is closed at once.
  if (!tasks->Spawn([weak = std::weak_ptr<dataTunnel>(t), m]() { return dataTunnel::run(weak, m); })) {
    m->Close();
    t->close();
  }
  return t;
}

awaitable<void> dataTunnel::run(std::weak_ptr<dataTunnel> self, std::shared_ptr<mux::Client> m) {
  closeOnEnd closer{self, m};
  for (;;) {
    std::optional<std::variant<flagMsg, cntMsg>> msg;
    {
      auto t = self.lock();
      if (!t) break;
      auto& inbox = t->inbox_;
      t.reset();
      // The queue outlives this wait: destroying the tunnel closes it first, which
      // completes the receive with nothing.
      msg = co_await inbox.Recv();
    }
    auto t = self.lock();
    if (!msg || !t) break;  // closed (`quit`) or dropped
    if (auto* f = std::get_if<flagMsg>(&*msg)) {
      t->isActive = f->active;
    } else {
      t->nConn += std::get<cntMsg>(*msg).delta;
      Log("dataTunnel(active: %t) has %d connections", t->isActive, t->nConn);
    }
    if (!t->isActive && t->nConn == 0) break;
  }
}

awaitable<void> dataTunnel::send(std::variant<flagMsg, cntMsg> msg) {
  auto self = shared_from_this();
  if (closed) co_return;
  co_await inbox_.Send(std::move(msg));  // false once closed: the change is dropped
}

awaitable<void> dataTunnel::setActive(bool flag) {
  std::variant<flagMsg, cntMsg> msg(flagMsg{flag});
  co_await send(std::move(msg));
}

awaitable<void> dataTunnel::setCnt(int delta) {
  std::variant<flagMsg, cntMsg> msg(cntMsg{delta});
  co_await send(std::move(msg));
}

awaitable<std::shared_ptr<dataConnection>> dataTunnel::newDataConnection() {
  auto self = shared_from_this();
  // A closed tunnel's multiplexer may not have noticed its carrier's end yet; a stream
  // opened then would only fail at its first use.
  if (closed) co_return nullptr;
  auto s = m->OpenStream();
  if (!s) co_return nullptr;
  co_await setCnt(+1);
  co_return std::make_shared<dataConnection>(std::move(*s), self);
}

void dataTunnel::close() {
  if (closed) return;
  Log("data tunnel close");
  inbox_.Close();
  closed = true;
}

void dataConnection::Close() {
  if (closed) return;
  closed = true;
  stream->Close();
  tunnel->tasks_->Spawn([t = tunnel]() -> awaitable<void> { co_await t->setCnt(-1); });
}

}  // namespace mv
