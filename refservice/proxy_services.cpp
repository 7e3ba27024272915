/*
 * Connects the proxy pipeline to a running service: cookies are checked against its accounts and
 * destinations go through its origin map. Attach builds the callbacks once, gives them to both the
 * shadowsocks listeners and the meek server, then installs the meek handler, the proxy list and a
 * stop hook in the service. The admin handler reads both servers' counters and can stop or start
 * listeners, publishing the list again when a port changes. The callbacks borrow the accounts and
 * origin map by pointer, so the service must outlive the sessions using them.
 */
#include "refservice/proxy_services.hpp"

#include "base/json_record.hpp"
#include "base/log.hpp"
#include "proto/proxy_args.hpp"
#include "proto/proxy_handshake.hpp"
#include "proto/socks5_codec.hpp"
#include "refservice/http_replies.hpp"

#include <charconv>
#include <fstream>
#include <sstream>

namespace mv::refsvc {

namespace {

// Plain numbers copied out of ProxyCounters, whose atomics cannot be copied as a struct.
struct PipelineStatus {
  std::uint64_t Sessions = 0;
  std::uint64_t ActiveSessions = 0;
  std::uint64_t Refused = 0;
  std::uint64_t Streams = 0;
  std::uint64_t OriginStreams = 0;
  std::uint64_t FailedStreams = 0;
};
MV_JSON_RECORD(PipelineStatus, Sessions, ActiveSessions, Refused, Streams, OriginStreams,
               FailedStreams)

struct ListenerStatus {
  std::string Addr;
  std::string Category;
  bool Running = false;
};
MV_JSON_RECORD(ListenerStatus, Addr, Category, Running)

struct ProxyStatus {
  std::vector<ListenerStatus> Listeners;
  PipelineStatus Shadowsocks;
  PipelineStatus Meek;
  std::uint64_t MeekOpenSessions = 0;
  std::uint64_t MeekPolls = 0;
  std::uint64_t MeekCloseMarked = 0;
};
MV_JSON_RECORD(ProxyStatus, Listeners, Shadowsocks, Meek, MeekOpenSessions, MeekPolls,
               MeekCloseMarked)

PipelineStatus StatusOf(const ProxyCounters& c) {
  // The order follows PipelineStatus, where OriginStreams comes before FailedStreams, unlike in
  // ProxyCounters. All fields have one type, so a swap would compile unnoticed. Each counter is
  // loaded separately, so the set is not a single snapshot.
  return {c.sessions, c.activeSessions, c.refused, c.streams, c.originStreams, c.failedStreams};
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Error::NotFound("cannot read " + path));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

Result<std::shared_ptr<ProxyServices>> ProxyServices::Attach(Service& svc,
                                                             ProxyServicesOptions opt) {
  const std::string& dir = svc.options().deploymentDir;
  auto cert = ReadFile(dir + "/proxy.crt");
  if (!cert) return Fail(cert.error());
  auto key = ReadFile(dir + "/proxy.key");
  if (!key) return Fail(key.error());
  auto tls = NewTlsServerContext(*cert, *key);
  if (!tls) return Fail(tls.error().Wrap("proxy certificate: "));

  PipelineOptions pipeline;
  pipeline.relayIdle = opt.relayIdle;
  Accounts* accounts = &svc.accounts();
  pipeline.checkCookie = [accounts](const Cookie& c) {
    auto account = accounts->CheckProxyCookie(c);
    if (account) return kProxyStatusAccepted;
    // A status carried by the error is passed on, so 461 stays 461; an error without one (0) is
    // answered as 460.
    return account.error().status ? account.error().status : kProxyStatusUnknownCookie;
  };
  const OriginMap* origins = &svc.origins();
  // Weak, so the pipeline does not keep the origin alive; a stream arriving after it is gone gets
  // a closed error.
  std::weak_ptr<OriginServer> builtIn = svc.origin();
  const std::string builtInAddr = svc.originAddress().address;
  pipeline.resolve = [origins, builtIn, builtInAddr](const std::string& host, std::uint16_t port) {
    std::string to = origins->resolve(host, port);
    const bool origin = to != SockAddrString(host, port);
    Destination d{std::move(to), origin, {}};
    // The built-in origin takes the stream in process, so that it learns the name and port
    // the client asked for (TLS for 443, a certificate for the name).
    if (origin && d.dialAddr == builtInAddr) {
      d.connect = [builtIn, host, port]() -> Result<ConnPtr> {
        auto o = builtIn.lock();
        if (!o) return Fail(Error::Closed("origin: stopped"));
        return o->Connect(host, port);
      };
    }
    return d;
  };

  auto out = std::make_shared<ProxyServices>();
  ProxyServerOptions proxyOpt;
  proxyOpt.tls = *tls;
  proxyOpt.pipeline = pipeline;
  auto proxies = ProxyServer::Make(svc.executor(), std::move(opt.listeners), proxyOpt);
  if (!proxies) return Fail(proxies.error());
  out->proxies_ = std::move(*proxies);
  // The last step that can fail. The service's handler, ready entries, proxy list and stop hook
  // are set only after it, so a failed Attach leaves none of them behind.
  if (auto r = out->proxies_->StartAll(); !r) return Fail(r.error());

  MeekServerOptions meekOpt;
  meekOpt.pipeline = pipeline;
  // Copying the options copies the counters pointer, so without a new object meek sessions would
  // be added to the shadowsocks totals.
  meekOpt.pipeline.counters = std::make_shared<ProxyCounters>();
  meekOpt.pipeline.label = "[meek]";
  meekOpt.pollWait = opt.meekPollWait;
  meekOpt.closeShare = opt.meekCloseShare;
  out->meek_ = MeekServer::Make(meekOpt);
  // The admin view shares the meek host: meek sessions post to the front's root only.
  http::Handler meek = out->meek_->Handler();
  http::Handler admin = out->AdminHandler();
  svc.SetMeekHandler([meek, admin](http::ResponseWriter& w, http::Request& r) {
    return r.url.path == kProxyAdminPath ? admin(w, r) : meek(w, r);
  });

  for (std::size_t i = 0; i < out->proxies_->size(); ++i)
    svc.AddReadyEntry("proxy", out->proxies_->Entry(i).Addr);
  for (std::size_t i = 0; i < svc.fronts().size(); ++i) {
    ProxyInfo meek;
    // The same for every meek entry; the front's URL in Arg tells them apart.
    meek.Addr = svc.options().meekHost;
    ProxyMeekArg arg{svc.FrontUrl(i)};
    meek.Arg = EncodeJson(arg);
    meek.Region = "local";
    meek.Type = "meek";
    meek.Category = "paid";
    out->meekEntries_.push_back(std::move(meek));
  }
  // Must be set before publishList, which writes through it.
  out->directory_ = &svc.proxies();
  out->publishList();

  std::weak_ptr<ProxyServices> weak = out;
  svc.OnStop([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->proxies_->StopAll();
    self->meek_->CloseAll();
  });
  return out;
}

void ProxyServices::publishList() {
  // Rebuilds the whole list, since a restarted listener may have a new address while the meek
  // entries stay as Attach made them.
  std::vector<ProxyInfo> entries = proxies_->Entries();
  entries.insert(entries.end(), meekEntries_.begin(), meekEntries_.end());
  directory_->SetProxies(std::move(entries));
}

std::string ProxyServices::StatusJson() const {
  ProxyStatus s;
  for (std::size_t i = 0; i < proxies_->size(); ++i) {
    const ProxyInfo p = proxies_->Entry(i);
    // A stopped listener stays in the list with its last address and Running false.
    s.Listeners.push_back({p.Addr, p.Category, proxies_->running(i)});
  }
  s.Shadowsocks = StatusOf(proxies_->counters());
  s.Meek = StatusOf(meek_->proxyCounters());
  s.MeekOpenSessions = meek_->sessionCount();
  s.MeekPolls = meek_->counters().polls;
  s.MeekCloseMarked = meek_->counters().closeMarked;
  return EncodeJson(s);
}

http::Handler ProxyServices::AdminHandler() {
  // The handler owns a reference, so the object lives as long as the handler does; it must already
  // be held by a shared_ptr.
  auto self = shared_from_this();
  return [self](http::ResponseWriter& w, http::Request& r) -> awaitable<void> {
    if (!IsLoopback(r.remoteAddr)) {
      co_await http::ErrorReply(w, "forbidden", 403);
      co_return;
    }
    ProxyServer* proxies = self->proxies_.get();
    if (r.method == "POST") {
      auto query = http::ParseQuery(r.url.rawQuery);
      const bool stop = query && query->contains("stop");
      const bool start = query && query->contains("start");
      // One past the last listener means "no valid number" and leads to the 400 below.
      std::size_t i = proxies->size();
      // Exactly one of the two must be given. A query that did not parse leaves both false, so it
      // is not dereferenced here.
      if (stop != start) {
        const std::string& n = query->at(stop ? "stop" : "start").front();
        // On text that is no number, from_chars leaves `i` alone: with two listeners "stop=1"
        // gives 1, while "stop=abc" keeps 2 and is refused.
        std::from_chars(n.data(), n.data() + n.size(), i);
      }
      if (i >= proxies->size()) {
        co_await ReplyText(w, "want ?stop=N or ?start=N with a listener number\n", 400);
        co_return;
      }
      if (stop) {
        proxies->Stop(i);
      } else {
        const auto port = query->find("port");
        const bool freshPort =
            port != query->end() && !port->second.empty() && port->second.front() == "new";
        if (auto started = proxies->Start(i, freshPort); !started) {
          co_await ReplyError(w, started.error());
          co_return;
        }
        // A plain start returns to the known port, so the list already holds the right address.
        if (freshPort) self->publishList();
      }
    }
    co_await ReplyJson(w, self->StatusJson());
  };
}

}  // namespace mv::refsvc
