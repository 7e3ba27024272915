// Scripted peers of the tunnel connector: a control server answering device registrations
// and proxy lists, and proxies whose transports are byte pipes speaking the real credential
// handshake and then the accepting multiplexer.
#pragma once

#include "base/chan.hpp"
#include "app/app_data.hpp"
#include "app/client_db.hpp"
#include "backend/probe_conn.hpp"
#include "backend/tunnel_connector.hpp"
#include "base/json_record.hpp"
#include "model/backevent.hpp"
#include "proto/mux.hpp"
#include "proto/pipe.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace mv::fakes {

using namespace std::chrono_literals;

// The control server: registers one device and answers proxy lists by control cookie value.
class FakeControl final : public http::RoundTripper {
 public:
  awaitable<Result<http::Response>> RoundTrip(http::Request& req) override {
    std::string body = req.body ? *req.body : "";
    sent.push_back(req.url.path + " " + body);
    if (req.url.path == "/proxy/list" && cdb) deviceStoredAtListFetch = cdb->GetDeivce().has_value();
    http::Response r;
    r.status = 200;
    std::string out;
    if (req.url.path == "/device/auth") {
      r.status = authStatus;
      out = EncodeJson(device);
    } else if (req.url.path == "/proxy/list") {
      if (listGate) co_await listGate->Recv();
      auto cookie = DecodeJson<Cookie>(body);
      auto it = cookie ? lists.find(cookie->Value) : lists.end();
      if (rawList) {
        out = *rawList;
      } else if (it == lists.end() || it->second.empty()) {
        r.status = listStatus;
      } else {
        out = EncodeJson(it->second.front());
        if (it->second.size() > 1) it->second.erase(it->second.begin());
      }
    } else if (req.url.path == "/expiration") {
      auto cookie = DecodeJson<Cookie>(body);
      auto it = cookie ? expirations.find(cookie->Value) : expirations.end();
      if (it == expirations.end()) r.status = 500;
      else out = std::to_string(it->second);
    } else {
      r.status = 404;
    }
    r.contentLength = static_cast<std::int64_t>(out.size());
    r.body = http::BytesBody(std::move(out));
    co_return r;
  }

  RegDevice device;
  int authStatus = 200;
  int listStatus = 460;  // for a cookie without a list
  // Successive answers per control cookie value; the last one repeats.
  std::map<std::string, std::vector<ProxyList>> lists;
  std::optional<std::string> rawList;  // when set, every list answer's body as it is
  std::map<std::string, std::int64_t> expirations;  // seconds left by control cookie value
  std::vector<std::string> sent;  // "<path> <body>"
  // When set, each list answer waits for a token: a slow control server.
  std::shared_ptr<Chan<std::monostate>> listGate;
  const ClientDB* cdb = nullptr;
  bool deviceStoredAtListFetch = false;
};

// How a scripted proxy behaves: its transport fails or opens after `delay`, then the proxy
// accepts (200) or refuses (460) the credential; a silent one never answers the dial, a mute
// one opens the transport and never answers the credential.
struct ProxyScript {
  enum Kind { failDial, accept, refuse, silent, mute } kind = accept;
  Duration delay{};
};

struct Dialled {
  std::string addr;
  std::size_t ticks = 0;  // the connector's tick lines logged before this dial
};

class FakeProxies {
 public:
  explicit FakeProxies(Executor ex) : ex_(std::move(ex)) {}

  ProxyDialer Dialer(std::shared_ptr<FakeProxies> self) {
    return [self](std::shared_ptr<TaskGroup>, Duration limit, ProxyInfo proxy, ProxyExtraArg) {
      return Dial(self, limit, std::move(proxy));
    };
  }

  static awaitable<Result<ConnPtr>> Dial(std::shared_ptr<FakeProxies> self, Duration,
                                         ProxyInfo proxy) {
    self->dialled.push_back({proxy.Addr, self->ticksSoFar ? self->ticksSoFar() : 0});
    ProxyScript s = self->scripts[proxy.Addr];
    if (s.kind == ProxyScript::silent) s.delay = std::chrono::hours(1);
    co_await Sleep(s.delay);
    if (s.kind == ProxyScript::failDial || s.kind == ProxyScript::silent) {
      co_return Fail(Error::Other("dial tcp: connection refused"));
    }
    auto [client, server] = NewBytePipe(self->ex_, kBytePipeLimit);
    auto probe = std::make_shared<mvtest::ProbeConn>(client);
    self->clientEnds[proxy.Addr] = probe;
    if (s.kind == ProxyScript::mute) {
      self->muteEnds.push_back(server);  // kept open, never read
      co_return ConnPtr(probe);
    }
    Spawn(self->ex_, Serve(self, proxy.Addr, server, s.kind == ProxyScript::accept));
    co_return ConnPtr(probe);
  }

  // The proxy's side of the handshake, then its multiplexer.
  static awaitable<void> Serve(std::shared_ptr<FakeProxies> self, std::string addr,
                               std::shared_ptr<BytePipeConn> conn, bool accept) {
    unsigned char len[2];
    if (!co_await ReadFull(*conn, asio::buffer(len))) co_return;
    std::string json(len[0] << 8 | len[1], '\0');
    if (!co_await ReadFull(*conn, asio::buffer(json))) co_return;
    auto cookie = DecodeJson<Cookie>(json);
    if (cookie) self->credentials[addr] = *cookie;
    const int status = accept ? 200 : 460;
    unsigned char answer[2] = {static_cast<unsigned char>(status >> 8),
                               static_cast<unsigned char>(status & 0xff)};
    auto w = co_await conn->Write(asio::buffer(answer));
    if (!w || !accept) co_return;
    self->servers.push_back(mux::NewServer(std::make_shared<TaskGroup>(conn->get_executor()), conn));
  }

  std::map<std::string, ProxyScript> scripts;
  std::vector<Dialled> dialled;
  std::function<std::size_t()> ticksSoFar;  // set by a test that checks the race's pace
  std::map<std::string, Cookie> credentials;  // what each proxy was shown
  std::map<std::string, std::shared_ptr<mvtest::ProbeConn>> clientEnds;  // the dialled ends
  std::vector<std::shared_ptr<mux::Session>> servers;
  std::vector<std::shared_ptr<BytePipeConn>> muteEnds;

 private:
  Executor ex_;
};

inline ProxyInfo Proxy(std::string addr, std::string type = "shadowsocks") {
  ProxyInfo p;
  p.Addr = std::move(addr);
  p.Arg = R"({"Key":"c2VjcmV0LWtleQ==","Cipher":"AES-256-GCM"})";
  p.Region = "hk";
  p.Type = std::move(type);
  p.Category = "free";
  return p;
}

inline ProxyList List(std::vector<ProxyInfo> proxies) {
  ProxyList l;
  l.Proxies = std::move(proxies);
  l.At = 1700000000;
  return l;
}

inline Cookie MakeCookie(std::string type, std::string value) {
  Cookie c;
  c.Type = std::move(type);
  c.Value = std::move(value);
  return c;
}

inline RegDevice Device() {
  RegDevice d;
  d.DeviceId = "dev-1";
  d.CtrlCookie = MakeCookie("device_c", "dev-ctrl");
  d.ProxyCookie = MakeCookie("device_p", "dev-proxy");
  return d;
}

inline RegUser User(std::string ctrlType = "user_c") {
  RegUser u;
  u.Username = "alice";
  u.CtrlCookie = MakeCookie(std::move(ctrlType), "user-ctrl");
  u.ProxyCookie = MakeCookie("user_p", "user-proxy");
  return u;
}

struct Outcome {
  std::string addr;
  ProxyConnResult res;
  bool operator==(const Outcome&) const = default;
  friend void PrintTo(const Outcome& o, std::ostream* os) {
    *os << o.addr << " " << static_cast<int>(o.res);
  }
};

// Lets every ready task run for a while.
inline awaitable<void> Settle() {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < 200; ++i) co_await asio::post(ex, asio::use_awaitable);
}

// One connector with its database, control server and proxies.
struct World {
  explicit World(Executor ex, Duration tick = 20ms)
      : control(std::make_shared<FakeControl>()),
        proxies(std::make_shared<FakeProxies>(ex)),
        cdb(Open(dir)),
        events(ex) {
    control->cdb = &cdb;
    ctrl.AccountCtrlUrl = *http::Url::Parse("https://account.test/");
    ctrl.AccountCtrlRT = {control};
    ctrl.ProxyCtrlUrl = *http::Url::Parse("https://proxy.test/");
    ctrl.ProxyCtrlRT = {control};
    TunnelConnectorOptions opts;
    opts.tick = tick;
    opts.dial = proxies->Dialer(proxies);
    connector = std::make_unique<clientTunnelConnector>(ex, events, board, ProxyExtraArg{}, cdb,
                                                        ctrl, opts);
  }

  static ClientDB Open(const mvtest::TempDir& dir) {
    auto store = OpenAppDataFile((dir.path / "db.conf").string());
    if (!store) throw std::runtime_error(store.error().message);
    return ClientDB(std::move(*store));
  }

  // Records every published outcome.
  awaitable<void> Watch() {
    // A named handler: GCC 12 destroys a capturing lambda built inside co_await twice.
    backevent::ProxyConnResultHandler record =
        [out = results](ProxyInfo p, ProxyConnResult res, int) -> awaitable<void> {
      out->push_back({p.Addr, res});
      co_return;
    };
    co_await events.ListenOn_PROXY_CONNRESULT(std::move(record));
  }

  // Ends the connector's tunnels and lets what that sets off (the multiplexers on both ends)
  // run out, so that nothing is left parked when the test's loop goes.
  awaitable<void> Stop() {
    co_await connector->Stop();
    co_await Settle();
  }

  std::vector<std::string> Dialled() const {
    std::vector<std::string> out;
    for (const auto& d : proxies->dialled) out.push_back(d.addr);
    return out;
  }

  mvtest::TempDir dir;
  std::shared_ptr<FakeControl> control;
  std::shared_ptr<FakeProxies> proxies;
  ClientDB cdb;
  BackEvents events;  // the connector's own bus, which outlives it
  std::shared_ptr<statusBoard> board = std::make_shared<statusBoard>();
  CtrlArgs ctrl;
  std::unique_ptr<clientTunnelConnector> connector;
  std::shared_ptr<std::vector<Outcome>> results = std::make_shared<std::vector<Outcome>>();
};

}  // namespace mv::fakes
