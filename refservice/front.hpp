// A content-delivery front: a TLS listener that routes each request by its Host to the
// service behind it (control API, meek server, update files, payment pages); an unknown
// host gets 404. A front can be told to fail, to exercise the clients' fail-over.
#pragma once

#include "base/task_group.hpp"
#include "net/http_server.hpp"
#include "net/tcp.hpp"
#include "net/tls.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace mv::refsvc {

// How a front fails: not at all, by answering every request with a status, or by dropping
// each connection once its request arrived.
struct FrontFault {
  enum class Kind { none, status, drop } kind = Kind::none;
  int status = 0;

  // "none" (or "ok"), "drop", or a status number from 100 to 599.
  static Result<FrontFault> Parse(std::string_view text);
  std::string String() const;
};

// The hosts behind the fronts and their handlers; shared by every front.
struct HostRoutes {
  std::string apiHost;
  std::string meekHost;
  std::string updateHost;
  std::string payHost;
  http::Handler api, meek, update, pay;
  // Paths on the API host that a failing front still serves (the admin endpoint).
  std::string adminPrefix;
};

class Front : public std::enable_shared_from_this<Front> {
 public:
  static Result<std::shared_ptr<Front>> Listen(const Executor& ex, const std::string& address,
                                               TlsContext tls, std::shared_ptr<HostRoutes> routes);

  // Serves on a task of its own until Stop.
  void Start();
  // Closes the listener and ends the serving task with the connections it serves.
  void Stop();

  Addr address() const { return listener_->LocalAddr(); }
  void SetFault(FrontFault f) { fault_ = f; }
  FrontFault fault() const { return fault_; }

  Front(Executor ex, std::shared_ptr<TcpListener> l, TlsContext tls,
        std::shared_ptr<HostRoutes> routes)
      : ex_(ex), listener_(std::move(l)), tls_(std::move(tls)), routes_(std::move(routes)), tasks_(ex) {}

 private:
  awaitable<void> route(http::ResponseWriter& w, http::Request& r);

  Executor ex_;
  std::shared_ptr<TcpListener> listener_;
  TlsContext tls_;
  std::shared_ptr<HostRoutes> routes_;
  FrontFault fault_;
  TaskGroup tasks_;
};

// The host name of a Host header: without the port, lower case, no final dot.
std::string HostName(std::string_view hostHeader);

}  // namespace mv::refsvc
