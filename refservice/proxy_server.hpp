// The "shadowsocks" proxy servers: TCP listeners, each with its own cipher and key, that
// carry TLS (the deployment's proxy certificate) inside the AEAD stream and then run the
// proxy pipeline. Listeners can be stopped and started again at run time, which tests use
// to kill a proxy in the middle of a transfer.
#pragma once

#include "refservice/proxy_pipeline.hpp"

#include "base/task_group.hpp"
#include "model/records.hpp"
#include "net/tcp.hpp"
#include "net/tls.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace mv::refsvc {

struct ProxyListenerConfig {
  std::string category = "paid";  // "paid-backup" and "free-backup" are the client's backups
  std::string region = "local";
  std::string cipher = "aes-256-gcm";
  std::vector<std::uint8_t> key;  // empty: a fresh random key of the cipher's size
  // The host clients dial and verify the certificate against; it must be one of the
  // names of the proxy certificate.
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: the system picks one at the first start, kept afterwards
};

// One regular and one backup listener.
std::vector<ProxyListenerConfig> DefaultProxyListeners();

// Everything but the listeners is shared by the sessions of every listener.
struct ProxyServerOptions {
  TlsContext tls;  // server context with the proxy certificate
  PipelineOptions pipeline;
  // Adds to the list an entry whose address nobody listens on, so clients meet a proxy
  // that refuses connections.
  bool refusingEntry = true;
};

// Lives on the loop; every member is called on the loop's thread.
class ProxyServer : public std::enable_shared_from_this<ProxyServer> {
 public:
  // Checks every listener's cipher and key; nothing listens yet.
  static Result<std::shared_ptr<ProxyServer>> Make(Executor ex,
                                                   std::vector<ProxyListenerConfig> listeners,
                                                   ProxyServerOptions opt);

  // Starts every listener.
  Result<void> StartAll();
  // Listens again (on the port it had, once it had one; on one the system picks with
  // `freshPort`, as a restarted service would). Starting a running listener does nothing.
  Result<void> Start(std::size_t i, bool freshPort = false);
  // Closes the listener and every session it carries.
  void Stop(std::size_t i);
  // Stops every listener and ends the tasks serving them.
  void StopAll();
  bool running(std::size_t i) const;
  std::size_t size() const { return listeners_.size(); }

  // The list entry of listener `i` (its port is known once it has started).
  ProxyInfo Entry(std::size_t i) const;
  // Every listener's entry in order, then the refusing entry if there is one.
  std::vector<ProxyInfo> Entries() const;

  const ProxyCounters& counters() const { return *opt_.pipeline.counters; }

  struct Listener;
  ProxyServer(Executor ex, ProxyServerOptions opt);

 private:
  awaitable<void> acceptLoop(std::shared_ptr<Listener> l);
  awaitable<void> serveConn(std::shared_ptr<Listener> l, ConnPtr tcp);

  Executor ex_;
  ProxyServerOptions opt_;
  std::vector<std::shared_ptr<Listener>> listeners_;
  std::optional<std::string> refusingAddr_;
  TaskGroup tasks_;  // the accept loops and the sessions they serve
};

}  // namespace mv::refsvc
