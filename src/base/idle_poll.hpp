// How the loop waits when it has nothing to do: it polls for a short while before it sleeps.
//
// Sleeping in the kernel and being woken costs a context switch and, when the waker runs on
// another CPU, an interrupt to reach this one: 15-25 µs a hop on a virtual machine, most of a
// small request's time on loopback. A loop that polls a little finds the answer it waits for
// without either. Polling pays only while events come close together, so the window adapts
// as a hypervisor's halt polling does: it grows while the loop's sleeps are short and closes
// as soon as one lasts longer than the widest window. And polling takes at most a share of
// each period, so a steady stream of events (a long download over a real network) costs a
// bounded part of a core rather than all of it.
#pragma once

#include "base/time.hpp"

#include <boost/asio/io_context.hpp>

namespace mv {

struct IdlePollLimits {
  Duration max_window;    // the widest window; a sleep longer than this closes it
  Duration first_window;  // what a closed window opens to after a short sleep
  Duration period;        // the span over which polling time is counted
  double share;           // the part of each period that polling may take
};

inline constexpr IdlePollLimits kIdlePollLimits{
    .max_window = std::chrono::microseconds(200),
    .first_window = std::chrono::microseconds(25),
    .period = std::chrono::milliseconds(20),
    .share = 0.5,
};

// The window's state; the loop asks it how long to poll and tells it how the wait ended.
class IdlePollWindow {
 public:
  explicit IdlePollWindow(IdlePollLimits limits) : limits_(limits) {}

  // How long to poll from `now` before sleeping: the window, cut to what is left of the
  // period's share.
  Duration Window(TimePoint now) const;
  // An event came after `polled` of polling.
  void Caught(TimePoint now, Duration polled);
  // Nothing came while polling for `polled`; the loop slept, and the whole wait lasted `idle`.
  void Slept(TimePoint now, Duration polled, Duration idle);

 private:
  Duration LeftInPeriod(TimePoint now) const;
  void Spend(TimePoint now, Duration polled);

  IdlePollLimits limits_;
  Duration window_{};
  TimePoint period_start_{};
  Duration spent_{};
};

// Runs `ctx` as `io_context::run` does (until it is stopped or out of work), polling before
// each sleep as `limits` allow. Zero `max_window` never polls.
void RunPolling(boost::asio::io_context& ctx, IdlePollLimits limits = kIdlePollLimits);

}  // namespace mv
