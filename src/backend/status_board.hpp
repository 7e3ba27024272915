// What the backend is doing, for whoever shows it (the web UI's status page): its state and
// since when, the dispatcher's current tunnel, the attempts of the last race, the last step
// that failed and why, when the next try to connect is due, and how many connections went
// through the tunnel and how many direct. Each fact is written by the task
// that changes it and read through one snapshot; the connection counters are relaxed atomics,
// touched once when a connection is routed and once when it ends, never per byte.
// Loop thread, except the counters.
#pragma once

#include "base/error.hpp"
#include "model/records.hpp"
#include "model/state.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mv {

class dataTunnel;

using SystemTime = std::chrono::system_clock::time_point;

// One proxy of a race.
struct attemptStatus {
  ProxyInfo proxy;  // without its Arg, which holds key material
  bool tried = false;  // its attempt was started
  // The latest outcome; none before the attempt ends, and for good when the race was decided
  // (and the attempt cancelled) first.
  std::optional<ProxyConnResult> result;
  int latency = 0;  // milliseconds to the accepted credential, else 0
};

struct raceStatus {
  SystemTime started;
  std::vector<attemptStatus> attempts;  // in the order they were ranked
};

struct tunnelStatus {
  ProxyInfo proxy;  // without its Arg
  SystemTime since;  // when it became the dispatcher's current tunnel
  int connections = 0;  // its streams now open
};

struct connectionCount {
  std::uint64_t total = 0;  // routed this way since counting began
  std::uint64_t open = 0;   // of those, still being served
};

// The step of reaching the service that failed.
enum class FailedStep {
  control,  // a request to the control server (registration, proxy list, a page's query)
  proxies,  // connecting to the proxy servers of the list
};

// The step's fixed name: "control" or "proxies".
std::string_view to_string(FailedStep step);

struct failureStatus {
  FailedStep step = FailedStep::control;
  std::string error;  // the error's message
  SystemTime at;
};

struct backendStatus {
  State state = State::STOPPED;
  SystemTime stateSince;  // the epoch when unknown
  std::optional<tunnelStatus> tunnel;   // none while the dispatcher has no open tunnel
  std::optional<raceStatus> lastRace;   // none before the first race
  std::optional<failureStatus> lastFailure;  // none before the first failure; kept after
  std::optional<SystemTime> nextTry;  // while the backend waits to try connecting again
  connectionCount tunnelled;
  connectionCount direct;
  SystemTime countingSince;
};

enum class Route { tunnelled, direct };

class statusBoard {
 public:
  statusBoard();

  void setState(State s);
  // A race over `proxies`, ranked, begins; the number its outcomes are reported with.
  std::uint64_t beginRace(std::span<const ProxyInfo> proxies);
  // The attempt on row `row` of race `race` starts.
  void attemptStarted(std::uint64_t race, std::size_t row);
  // The outcome of the attempt on row `row` of race `race`. Outcomes of a race that a later
  // one replaced change nothing.
  void attemptResult(std::uint64_t race, std::size_t row, ProxyConnResult res, int latency);
  // The dispatcher's current tunnel, or null.
  void setTunnel(const std::shared_ptr<dataTunnel>& tunnel);
  // How many races have begun: a try that failed without starting one failed before the
  // proxies, at the control server.
  std::uint64_t races() const { return races_; }
  // A step failed with `err`: the page shows it until another one fails. Whatever asks the
  // service for something (the backend, the pages' queries) reports its failures here.
  void recordFailure(FailedStep step, const Error& err);
  // When the backend tries connecting again; none while it is not waiting to.
  void setNextTry(std::optional<SystemTime> at);

  struct routeCounter {
    std::atomic<std::uint64_t> total{0};
    std::atomic<std::uint64_t> open{0};
  };
  // Counts one connection as open for as long as it lives.
  class openConnection {
   public:
    explicit openConnection(std::shared_ptr<routeCounter> c) : c_(std::move(c)) {}
    openConnection(openConnection&& o) noexcept = default;
    openConnection& operator=(openConnection&&) = delete;
    ~openConnection() {
      if (c_) c_->open.fetch_sub(1, std::memory_order_relaxed);
    }

   private:
    std::shared_ptr<routeCounter> c_;
  };
  // One connection routed `way`; any thread.
  [[nodiscard]] openConnection countConnection(Route way);

  backendStatus snapshot() const;

 private:
  State state_ = State::STOPPED;
  SystemTime stateSince_;
  std::weak_ptr<dataTunnel> tunnel_;
  SystemTime tunnelSince_;
  std::uint64_t races_ = 0;
  std::optional<raceStatus> lastRace_;
  std::optional<failureStatus> lastFailure_;
  std::optional<SystemTime> nextTry_;
  // Row `row` of race `race`, or null when that race has been replaced.
  attemptStatus* row(std::uint64_t race, std::size_t row);
  SystemTime countingSince_;
  // Shared with the connections they count, which may end after the board's owner.
  std::shared_ptr<routeCounter> tunnelled_ = std::make_shared<routeCounter>();
  std::shared_ptr<routeCounter> direct_ = std::make_shared<routeCounter>();
};

}  // namespace mv
