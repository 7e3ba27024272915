#include "refservice/proxy_server.hpp"

#include "base/base64.hpp"
#include "base/json_record.hpp"
#include "base/log.hpp"
#include "net/host_port.hpp"
#include "proto/proxy_args.hpp"
#include "proto/shadow_cipher.hpp"
#include "proto/socks5_codec.hpp"

#include <openssl/rand.h>

namespace mv::refsvc {

struct ProxyServer::Listener {
  ProxyListenerConfig config;
  shadow::CipherPtr cipher;
  std::string arg;  // the list entry's Arg: {"Key":..,"Cipher":..}
  // Null while stopped; this is the running flag that Start, Stop and serveConn test.
  std::shared_ptr<TcpListener> listener;
  // Raw TCP connections of the sessions it carries, closed when it stops.
  std::set<ConnPtr> carriers;

  std::string addr() const { return SockAddrString(config.host, config.port); }
};

namespace {

// The key size of `cipher`, learnt by keying it from a password.
Result<std::size_t> KeySizeOf(const std::string& cipher) {
  auto probe = shadow::PickCipher(cipher, {}, "probe");
  if (!probe) return Fail(probe.error());
  const auto* aead = dynamic_cast<const shadow::aeadCipher*>(probe->get());
  // A cipher that is not an aeadCipher gives 0, for which RandomKey returns an empty key without
  // calling RAND_bytes.
  return aead ? aead->description().KeySize() : 0;
}

Result<std::vector<std::uint8_t>> RandomKey(std::size_t n) {
  std::vector<std::uint8_t> key(n);
  if (n && RAND_bytes(key.data(), static_cast<int>(n)) != 1)
    return Fail(Error::Other("random source failed"));
  return key;
}

}  // namespace

std::vector<ProxyListenerConfig> DefaultProxyListeners() {
  ProxyListenerConfig regular;
  ProxyListenerConfig backup;
  backup.category = "paid-backup";
  return {regular, backup};
}

ProxyServer::ProxyServer(Executor ex, ProxyServerOptions opt)
    : ex_(ex), opt_(std::move(opt)), tasks_(ex) {}

Result<std::shared_ptr<ProxyServer>> ProxyServer::Make(Executor ex,
                                                       std::vector<ProxyListenerConfig> listeners,
                                                       ProxyServerOptions opt) {
  if (!opt.tls) return Fail(Error::Other("proxy server: no TLS context"));
  if (!opt.pipeline.counters) opt.pipeline.counters = std::make_shared<ProxyCounters>();
  auto server = std::make_shared<ProxyServer>(std::move(ex), std::move(opt));
  for (auto& config : listeners) {
    if (config.key.empty()) {
      auto size = KeySizeOf(config.cipher);
      if (!size) return Fail(size.error().Wrap("proxy listener: "));
      auto key = RandomKey(*size);
      if (!key) return Fail(key.error());
      config.key = std::move(*key);
    }
    auto cipher = shadow::PickCipher(config.cipher, config.key, "");
    if (!cipher) return Fail(cipher.error().Wrap("proxy listener: "));
    auto l = std::make_shared<Listener>();
    ProxyShadowsocksArg arg{kBase64Url.Encode(config.key), config.cipher};
    l->arg = EncodeJson(arg);
    l->config = std::move(config);
    l->cipher = std::move(*cipher);
    server->listeners_.push_back(std::move(l));
  }
  if (server->opt_.refusingEntry) {
    // A port that was free a moment ago: nobody listens there once it is closed again. It is
    // on the listeners' host, so that clients elsewhere meet the refusal where they meet the
    // proxies.
    const std::string host =
        server->listeners_.empty() ? "127.0.0.1" : server->listeners_.front()->config.host;
    auto probe = TcpListener::Listen(server->ex_, SockAddrString(host, 0));
    if (!probe) return Fail(probe.error().Wrap("proxy server: "));
    server->refusingAddr_ = SockAddrString(host, (*probe)->port());
    (*probe)->Close();
  }
  return server;
}

Result<void> ProxyServer::StartAll() {
  for (std::size_t i = 0; i < listeners_.size(); ++i) {
    // Stops at the first failure and leaves earlier listeners running; a second call passes over
    // those.
    if (auto r = Start(i); !r) return r;
  }
  return {};
}

Result<void> ProxyServer::Start(std::size_t i, bool freshPort) {
  auto& l = listeners_.at(i);
  if (l->listener) return {};
  if (freshPort) l->config.port = 0;
  auto listener = TcpListener::Listen(ex_, l->addr());
  if (!listener) return Fail(listener.error().Wrap("proxy listener: "));
  l->listener = std::move(*listener);
  // Keeping the bound port lets a later plain start return to the same address: 0 may become
  // 40123, and after a stop 40123 is asked for again.
  l->config.port = l->listener->port();
  Log("[proxy %s] listening (%s, %s)", l->addr(), l->config.category, l->config.cipher);
  tasks_.Spawn([self = shared_from_this(), l]() { return self->acceptLoop(l); });
  return {};
}

void ProxyServer::Stop(std::size_t i) {
  auto& l = listeners_.at(i);
  if (!l->listener) return;
  l->listener->Close();
  l->listener.reset();
  // Taken out of the listener before closing, so a session that erases its own connection cannot
  // disturb the set being walked. That later erase finds nothing and does no harm.
  auto carriers = std::move(l->carriers);
  l->carriers.clear();
  for (const auto& c : carriers) c->Close();
  Log("[proxy %s] stopped, %d sessions closed", l->addr(), carriers.size());
}

void ProxyServer::StopAll() {
  for (std::size_t i = 0; i < listeners_.size(); ++i) Stop(i);
  tasks_.Cancel();
}

bool ProxyServer::running(std::size_t i) const { return listeners_.at(i)->listener != nullptr; }

ProxyInfo ProxyServer::Entry(std::size_t i) const {
  const auto& l = listeners_.at(i);
  ProxyInfo p;
  p.Addr = l->addr();
  p.Arg = l->arg;
  p.Region = l->config.region;
  p.Type = "shadowsocks";
  p.Category = l->config.category;
  return p;
}

std::vector<ProxyInfo> ProxyServer::Entries() const {
  std::vector<ProxyInfo> out;
  for (std::size_t i = 0; i < listeners_.size(); ++i) out.push_back(Entry(i));
  if (refusingAddr_) {
    // Borrows listener 0's Arg and region, so it looks like a regular proxy in all but its
    // address.
    ProxyInfo p = Entry(0);
    p.Addr = *refusingAddr_;
    p.Category = "paid";
    out.push_back(std::move(p));
  }
  return out;
}

awaitable<void> ProxyServer::acceptLoop(std::shared_ptr<Listener> l) {
  auto self = shared_from_this();
  // Stop resets l->listener and a restart installs another, so the loop keeps its own pointer and
  // ends when the listener it began with closes.
  const auto listener = l->listener;
  for (;;) {
    auto conn = co_await listener->Accept();
    if (!conn) {
      if (conn.error().temporary) {
        // The pause keeps a repeating temporary error from spinning the loop; other errors,
        // closing included, end it.
        co_await Sleep(std::chrono::milliseconds(50));
        continue;
      }
      break;
    }
    ConnPtr tcp = std::move(*conn);
    tasks_.Spawn([self, l, tcp = std::move(tcp)]() { return self->serveConn(l, tcp); });
  }
}

awaitable<void> ProxyServer::serveConn(std::shared_ptr<Listener> l, ConnPtr tcp) {
  auto self = shared_from_this();
  // A listener stopped meanwhile does not take the connection any more.
  if (!l->listener) {
    tcp->Close();
    co_return;
  }
  // No co_await lies between the check above and this insert, so Stop cannot run in between and
  // miss the connection.
  l->carriers.insert(tcp);
  // Built once, because a restart on a fresh port changes l->addr() while this session may still
  // run.
  const std::string label = Sprintf("[proxy %s]", l->addr());

  // The TLS handshake is bounded like the credential handshake that follows.
  tcp->SetDeadline(DeadlineIn(opt_.pipeline.handshakeTimeout));
  ConnPtr aead = l->cipher->StreamConn(tcp);
  auto tls = co_await TlsServer(std::move(aead), opt_.tls);
  if (!tls) {
    Log("%s TLS handshake with %s failed: %s", label, tcp->RemoteAddr().String(), tls.error());
  } else {
    // A copy for this session's label; the counters pointer in it still refers to the totals
    // shared by all listeners.
    PipelineOptions pipeline = opt_.pipeline;
    pipeline.label = label;
    ConnPtr carrier = std::move(*tls);
    co_await ServeProxySession(std::move(carrier), std::move(pipeline));
  }
  tcp->Close();
  l->carriers.erase(tcp);
}

}  // namespace mv::refsvc
