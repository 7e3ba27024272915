#include "base/idle_poll.hpp"

#include <algorithm>

namespace mv {

void PollDemand::Extend(Duration span) {
  const Clock::rep want = (Clock::now() + span).time_since_epoch().count();
  Clock::rep have = until_.load(std::memory_order_relaxed);
  while (have < want && !until_.compare_exchange_weak(have, want, std::memory_order_relaxed)) {
  }
}

bool PollDemand::Wanted(TimePoint now) const {
  return now.time_since_epoch().count() < until_.load(std::memory_order_relaxed);
}

PollDemand& ExchangePollDemand() {
  static PollDemand demand;
  return demand;
}

Duration IdlePollWindow::LeftInPeriod(TimePoint now) const {
  const auto allowed = std::chrono::duration_cast<Duration>(limits_.period * limits_.share);
  if (now - period_start_ >= limits_.period) return allowed;
  return std::max(Duration::zero(), allowed - spent_);
}

Duration IdlePollWindow::Window(TimePoint now) const {
  if (!demand_.Wanted(now)) return Duration::zero();
  return std::min(window_, LeftInPeriod(now));
}

void IdlePollWindow::Spend(TimePoint now, Duration polled) {
  if (now - period_start_ >= limits_.period) {
    period_start_ = now;
    spent_ = Duration::zero();
  }
  spent_ += polled;
}

void IdlePollWindow::Caught(TimePoint now, Duration polled) { Spend(now, polled); }

void IdlePollWindow::Slept(TimePoint now, Duration polled, Duration idle) {
  Spend(now, polled);
  if (idle > limits_.max_window) {
    // Halving rather than closing keeps the window through the odd long wait of a
    // request-and-answer exchange; a run of long waits still closes it in a few steps.
    window_ = window_ / 2 < limits_.first_window ? Duration::zero() : window_ / 2;
  } else {
    window_ = window_ == Duration::zero() ? limits_.first_window : 2 * window_;
    window_ = std::min(window_, limits_.max_window);
  }
}

void RunPolling(boost::asio::io_context& ctx, IdlePollLimits limits, const PollDemand& demand) {
  IdlePollWindow window(limits, demand);
  for (;;) {
    // Everything ready runs first; `poll` also stops a context that has run out of work.
    if (ctx.poll() > 0) continue;
    if (ctx.stopped()) return;

    const TimePoint idle_from = Clock::now();
    const Duration budget = window.Window(idle_from);
    TimePoint now = idle_from;
    bool caught = false;
    while (now - idle_from < budget) {
      if (ctx.poll_one() > 0) {
        caught = true;
        break;
      }
      if (ctx.stopped()) return;
      now = Clock::now();
    }
    if (caught) {
      now = Clock::now();
      window.Caught(now, now - idle_from);
      continue;
    }
    const Duration polled = now - idle_from;
    if (ctx.run_one() == 0) return;
    now = Clock::now();
    window.Slept(now, polled, now - idle_from);
  }
}

}  // namespace mv
