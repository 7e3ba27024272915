// A data tunnel: one proxy connection past its credential exchange with a multiplexer
// client on top. Every tunnelled connection is one stream of it, wrapped as a
// dataConnection so that the tunnel can count them. The dispatcher's current tunnel is
// active and stays open even when idle; a replaced one is inactive and closes itself (with
// the multiplexer and the proxy connection) once its last connection has closed.
// Loop thread only.
#pragma once

#include "base/chan.hpp"
#include "base/task_group.hpp"
#include "model/records.hpp"
#include "net/conn.hpp"
#include "proto/mux.hpp"

#include <memory>
#include <variant>

namespace mv {

class dataConnection;

class dataTunnel : public std::enable_shared_from_this<dataTunnel> {
 public:
  dataTunnel(std::shared_ptr<TaskGroup> tasks, std::shared_ptr<mux::Client> m, ProxyInfo p);

  // The proxy this tunnel runs to; its Category tells backup from regular.
  const ProxyInfo& proxy() const { return p; }

  // A new stream wrapped and counted; nothing when the stream cannot be opened.
  awaitable<std::shared_ptr<dataConnection>> newDataConnection();
  // Each hands its value to the tunnel's task and returns once taken, or at once (without
  // effect) when the tunnel has closed.
  awaitable<void> setActive(bool flag);
  awaitable<void> setCnt(int delta);
  // Closes the tunnel; any number of calls.
  void close();
  bool isClosed() const { return closed; }
  // Its streams now open, as its task has counted them.
  int connections() const { return nConn; }

 private:
  friend std::shared_ptr<dataTunnel> newDataTunnel(std::shared_ptr<TaskGroup> tasks, ConnPtr conn,
                                                   ProxyInfo proxy);
  friend class dataConnection;
  struct flagMsg {
    bool active;
  };
  struct cntMsg {
    int delta;
  };
  // The tunnel's task. It keeps only a weak reference while it waits, so a tunnel that
  // everybody dropped without closing still ends its task (and its multiplexer). However it
  // ends (cancelled with its group too), the multiplexer and the tunnel are closed.
  static awaitable<void> run(std::weak_ptr<dataTunnel> self, std::shared_ptr<mux::Client> m);
  awaitable<void> send(std::variant<flagMsg, cntMsg> msg);

  bool closed = false;
  // The group of the tunnel's task and of the uncounting of closed connections: the tunnel
  // connector's, so the backend's stop ends them.
  std::shared_ptr<TaskGroup> tasks_;
  std::shared_ptr<mux::Client> m;
  ProxyInfo p;
  // Owned by run(): every other task changes them through the inbox.
  bool isActive = true;
  int nConn = 0;
  // One inbox for flagCh and cntCh (capacity 0, hand-off); closing it is `quit`.
  Chan<std::variant<flagMsg, cntMsg>> inbox_;
};

// The multiplexer client over `conn` (streams backed by in-memory pipes), with its task
// started in `tasks`.
std::shared_ptr<dataTunnel> newDataTunnel(std::shared_ptr<TaskGroup> tasks, ConnPtr conn,
                                          ProxyInfo proxy);

// One tunnelled connection: every operation goes to its stream; Close also uncounts it,
// once.
class dataConnection final : public Conn {
 public:
  dataConnection(std::shared_ptr<mux::Stream> s, std::shared_ptr<dataTunnel> t)
      : stream(std::move(s)), tunnel(std::move(t)) {}

  Executor get_executor() const override { return stream->get_executor(); }
  awaitable<Result<std::size_t>> Read(asio::mutable_buffer b) override { return stream->Read(b); }
  awaitable<Result<void>> WaitReadable() override { return stream->WaitReadable(); }
  awaitable<WriteResult> Write(asio::const_buffer b) override { return stream->Write(b); }
  // Reports nothing, on every call; uncounting runs on a task of the tunnel's group so that
  // a synchronous Close never waits.
  void Close() override;
  Addr LocalAddr() const override { return stream->LocalAddr(); }
  Addr RemoteAddr() const override { return stream->RemoteAddr(); }
  void SetReadDeadline(TimePoint t) override { stream->SetReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) override { stream->SetWriteDeadline(t); }

 private:
  bool closed = false;
  std::shared_ptr<mux::Stream> stream;
  std::shared_ptr<dataTunnel> tunnel;
};

}  // namespace mv
