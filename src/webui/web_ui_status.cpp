// The status page: the backend's state, the last step that failed and why, when it tries
// again, its current tunnel, the last race and the connections routed each way. The page is a frame; its script polls "status/json" and fills
// it in, so what it shows is never older than a second.
#include "webui/web_ui.hpp"

#include <boost/beast/http/field.hpp>

namespace mv {

namespace {

namespace beast_http = boost::beast::http;

// A proxy as the page shows it. Its Arg (key material) is never sent.
struct statusProxy {
  std::string Addr;
  std::string Region;
  std::string Type;
  std::string Category;
};
MV_JSON_RECORD(statusProxy, Addr, Region, Type, Category)

struct statusAttempt {
  statusProxy Proxy;
  bool Tried = false;  // its attempt was started
  std::string Result;  // "connfail", "tunfail", "tunsucc", "tunestd"; "" without an outcome
  int Latency = 0;     // milliseconds to the accepted credential, else 0
};
MV_JSON_RECORD(statusAttempt, Proxy, Tried, Result, Latency)

struct statusRace {
  std::int64_t Started = 0;  // Unix milliseconds
  std::vector<statusAttempt> Attempts;
};
MV_JSON_RECORD(statusRace, Started, Attempts)

struct statusTunnel {
  statusProxy Proxy;
  std::int64_t Since = 0;
  int Connections = 0;
};
MV_JSON_RECORD(statusTunnel, Proxy, Since, Connections)

struct statusCount {
  std::uint64_t Total = 0;
  std::uint64_t Open = 0;
};
MV_JSON_RECORD(statusCount, Total, Open)

struct statusFailure {
  std::string Step;   // "control" or "proxies"
  std::string Error;  // the error's message, in English as every error text
  std::int64_t At = 0;
};
MV_JSON_RECORD(statusFailure, Step, Error, At)

struct statusData {
  std::string State;       // "CONNECTED"
  std::int64_t Since = 0;  // Unix milliseconds; 0 when unknown
  std::int64_t Now = 0;    // the client's clock, so the page can tell how long ago
  std::optional<statusFailure> Failure;  // the last step that failed; none before any did
  std::int64_t NextTry = 0;  // when it tries connecting again; 0 while it is not waiting to
  std::optional<statusTunnel> Tunnel;
  std::optional<statusRace> Race;
  statusCount Tunnelled;
  statusCount Direct;
  std::int64_t CountingSince = 0;
};
MV_JSON_RECORD(statusData, State, Since, Now, Failure, NextTry, Tunnel, Race, Tunnelled, Direct, CountingSince)

std::int64_t unixMillis(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

statusProxy proxyData(const ProxyInfo& p) { return {p.Addr, p.Region, p.Type, p.Category}; }

statusData statusOf(const backendStatus& s) {
  statusData d;
  d.State = to_string(s.state);
  d.Since = unixMillis(s.stateSince);
  d.Now = unixMillis(std::chrono::system_clock::now());
  if (s.lastFailure) {
    d.Failure = statusFailure{std::string(to_string(s.lastFailure->step)), s.lastFailure->error,
                              unixMillis(s.lastFailure->at)};
  }
  if (s.nextTry) d.NextTry = unixMillis(*s.nextTry);
  if (s.tunnel) d.Tunnel = statusTunnel{proxyData(s.tunnel->proxy), unixMillis(s.tunnel->since), s.tunnel->connections};
  if (s.lastRace) {
    statusRace race{unixMillis(s.lastRace->started), {}};
    for (const auto& a : s.lastRace->attempts) {
      race.Attempts.push_back(
          {proxyData(a.proxy), a.tried, a.result ? std::string(to_string(*a.result)) : "", a.latency});
    }
    d.Race = std::move(race);
  }
  d.Tunnelled = {s.tunnelled.total, s.tunnelled.open};
  d.Direct = {s.direct.total, s.direct.open};
  d.CountingSince = unixMillis(s.countingSince);
  return d;
}

}  // namespace

awaitable<void> webUI::status(http::ResponseWriter& w, http::Request& r) {
  // Signed in or not: the proxies serve this machine either way.
  auto render = commonHandler("status", {"web/base.html", "web/sidebar.html", "web/status.html"}, TemplateRecord{});
  co_await render(w, r);
}

awaitable<void> webUI::statusJson(http::ResponseWriter& w, http::Request&) {
  // Plain text like every JSON reply here; the record codec writes < > & as \u escapes, so a
  // proxy address from the service cannot close a tag wherever the text lands.
  w.header().set(beast_http::field::content_type, "text/plain; charset=utf-8");
  w.header().set(beast_http::field::cache_control, "no-store");
  co_await w.Write(EncodeJson(statusOf(client_.getStatus())));
}

}  // namespace mv
