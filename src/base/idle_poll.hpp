// How the loop waits when it has nothing to do: it polls for a short while before it sleeps.
//
// Sleeping in the kernel and being woken costs a context switch and, when the waker runs on
// another CPU, an interrupt to reach this one: 15-25 µs a hop on a virtual machine, most of a
// small request's time on loopback. A loop that polls a little finds the answer it waits for
// without either. Polling pays only while events come close together, so the window adapts
// as a hypervisor's halt polling does: it grows while the loop's sleeps are short and closes
// as soon as one lasts longer than the widest window. And polling takes at most a share of
// each period.
//
// It also pays only where a wake-up adds to what somebody waits for: an exchange, whose hops
// come one after the other. A connection's start is one (the handshakes, the request through
// the tunnel, the first answer), and so is each request of a polling transport, whose
// throughput is its round trips. Once bytes flow, the hops overlap with the transfer, and a
// download whose pieces come close together would keep the window open and spend the whole
// share polling, for no gain. So the loop polls only for a while after an exchange begins.
#pragma once

#include "base/time.hpp"

#include <boost/asio/io_context.hpp>

#include <atomic>

namespace mv {

struct IdlePollLimits {
  Duration max_window;    // the widest window; a sleep longer than this closes it
  Duration first_window;  // what a closed window opens to after a short sleep
  Duration period;        // the span over which polling time is counted
  double share;           // the part of each period that polling may take
};

inline constexpr IdlePollLimits kIdlePollLimits{
    .max_window = std::chrono::microseconds(500),
    .first_window = std::chrono::microseconds(25),
    .period = std::chrono::milliseconds(20),
    .share = 0.75,
};

// How long an exchange that begins keeps the loops polling: a connection's set-up and first
// answer, with room to spare on a slow machine.
inline constexpr Duration kExchangePollSpan = std::chrono::milliseconds(10);

// Until when polling is wanted. Any thread may extend it.
class PollDemand {
 public:
  // Wanted until `span` from now, or longer if an earlier call asked so.
  void Extend(Duration span);
  bool Wanted(TimePoint now) const;

 private:
  std::atomic<Clock::rep> until_{Clock::time_point::min().time_since_epoch().count()};
};

// The process's demand, which the loops follow.
PollDemand& ExchangePollDemand();
// An exchange begins: a connection has arrived (accepted, or opened by the peer over a
// multiplexed carrier), or a polling transport's request goes out or comes in.
inline void NoteExchange() { ExchangePollDemand().Extend(kExchangePollSpan); }

// The window's state; the loop asks it how long to poll and tells it how the wait ended.
class IdlePollWindow {
 public:
  IdlePollWindow(IdlePollLimits limits, const PollDemand& demand)
      : limits_(limits), demand_(demand) {}

  // How long to poll from `now` before sleeping: the window, cut to what is left of the
  // period's share; nothing while no polling is wanted (the window still adapts).
  Duration Window(TimePoint now) const;
  // An event came after `polled` of polling.
  void Caught(TimePoint now, Duration polled);
  // Nothing came while polling for `polled`; the loop slept, and the whole wait lasted `idle`.
  void Slept(TimePoint now, Duration polled, Duration idle);

 private:
  Duration LeftInPeriod(TimePoint now) const;
  void Spend(TimePoint now, Duration polled);

  IdlePollLimits limits_;
  const PollDemand& demand_;
  Duration window_{};
  TimePoint period_start_{};
  Duration spent_{};
};

// Runs `ctx` as `io_context::run` does (until it is stopped or out of work), polling before
// each sleep as `limits` and `demand` allow. Zero `max_window` never polls.
void RunPolling(boost::asio::io_context& ctx, IdlePollLimits limits = kIdlePollLimits,
                const PollDemand& demand = ExchangePollDemand());

}  // namespace mv
