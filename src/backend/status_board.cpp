#include "backend/status_board.hpp"

#include "backend/data_tunnel.hpp"

namespace mv {

namespace {

// What may be shown of a proxy: everything but the key material.
ProxyInfo shown(ProxyInfo p) {
  p.Arg.clear();
  return p;
}

connectionCount read(const statusBoard::routeCounter& c) {
  return {c.total.load(std::memory_order_relaxed), c.open.load(std::memory_order_relaxed)};
}

}  // namespace

std::string_view to_string(FailedStep step) {
  return step == FailedStep::proxies ? "proxies" : "control";
}

statusBoard::statusBoard()
    : stateSince_(std::chrono::system_clock::now()), countingSince_(stateSince_) {}

void statusBoard::setState(State s) {
  state_ = s;
  stateSince_ = std::chrono::system_clock::now();
}

std::uint64_t statusBoard::beginRace(std::span<const ProxyInfo> proxies) {
  raceStatus race{std::chrono::system_clock::now(), {}};
  for (const auto& p : proxies) race.attempts.push_back({shown(p), false, std::nullopt, 0});
  lastRace_ = std::move(race);
  // The first race gets 1; from here on, reports carrying an earlier number find no row.
  return ++races_;
}

attemptStatus* statusBoard::row(std::uint64_t race, std::size_t row) {
  // Before the first race races_ is 0, so a report numbered 0 passes the number test and the
  // lastRace_ test stops it.
  if (race != races_ || !lastRace_ || row >= lastRace_->attempts.size()) return nullptr;
  return &lastRace_->attempts[row];
}

void statusBoard::attemptStarted(std::uint64_t race, std::size_t r) {
  if (auto* a = row(race, r)) a->tried = true;
}

void statusBoard::attemptResult(std::uint64_t race, std::size_t r, ProxyConnResult res,
                                int latency) {
  auto* a = row(race, r);
  if (!a) return;
  a->result = res;
  // The winner's outcome carries no latency of its own: it keeps its credential's.
  if (res != ProxyConnResult::tunestd) a->latency = latency;
}

void statusBoard::setTunnel(const std::shared_ptr<dataTunnel>& tunnel) {
  // Naming the same tunnel again must not reset tunnelSince_.
  if (tunnel == tunnel_.lock()) return;
  tunnel_ = tunnel;
  tunnelSince_ = std::chrono::system_clock::now();
}

void statusBoard::recordFailure(FailedStep step, const Error& err) {
  lastFailure_ = failureStatus{step, err.message, std::chrono::system_clock::now()};
}

void statusBoard::setNextTry(std::optional<SystemTime> at) { nextTry_ = at; }

statusBoard::openConnection statusBoard::countConnection(Route way) {
  auto& c = way == Route::tunnelled ? tunnelled_ : direct_;
  c->total.fetch_add(1, std::memory_order_relaxed);
  c->open.fetch_add(1, std::memory_order_relaxed);
  // The returned object lowers open when destroyed, while total stays: three routed and one ended
  // read as total 3, open 2.
  return openConnection(c);
}

backendStatus statusBoard::snapshot() const {
  backendStatus s;
  s.state = state_;
  s.stateSince = stateSince_;
  // A closed tunnel carries nothing: it is shown as none until its replacement comes.
  if (auto t = tunnel_.lock(); t && !t->isClosed()) {
    s.tunnel = tunnelStatus{shown(t->proxy()), tunnelSince_, t->connections()};
  }
  s.lastRace = lastRace_;
  s.lastFailure = lastFailure_;
  s.nextTry = nextTry_;
  s.tunnelled = read(*tunnelled_);
  s.direct = read(*direct_);
  s.countingSince = countingSince_;
  return s;
}

}  // namespace mv
