// The multiplexer's carrier lock: whole frames, one writer at a time, first come, first
// served; a writer may give up waiting at its deadline. Loop thread only.
#pragma once

#include "base/loop.hpp"
#include "base/time.hpp"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <list>
#include <memory>
#include <utility>

namespace mv::mux {

class MuxWriteLock {
 public:
  explicit MuxWriteLock(Executor ex) : ex_(std::move(ex)) {}
  MuxWriteLock(const MuxWriteLock&) = delete;
  MuxWriteLock& operator=(const MuxWriteLock&) = delete;

  class Guard {
   public:
    Guard() = default;
    explicit Guard(MuxWriteLock* l) : l_(l) {}
    Guard(Guard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        if (l_) l_->Unlock();
        l_ = std::exchange(o.l_, nullptr);
      }
      return *this;
    }
    ~Guard() {
      if (l_) l_->Unlock();
    }
    explicit operator bool() const { return l_ != nullptr; }

   private:
    MuxWriteLock* l_ = nullptr;
  };

  // The lock if it is free, else an empty guard.
  Guard TryLock() {
    if (held_) return Guard();
    held_ = true;
    return Guard(this);
  }

  // The lock, or an empty guard once `deadline` has passed (kNoDeadline: wait as long as
  // it takes).
  awaitable<Guard> Lock(TimePoint deadline) {
    if (auto g = TryLock()) co_return g;
    if (deadline != kNoDeadline && deadline <= Clock::now()) co_return Guard();
    // The waiter sleeps on its own timer until its deadline; Unlock wakes it earlier by
    // cancelling the timer, and `granted` tells the two wakings apart.
    auto w = std::make_shared<Waiter>(ex_, deadline == kNoDeadline ? TimePoint::max() : deadline);
    waiters_.push_back(w);
    co_await w->timer.async_wait(use_tuple);
    if (w->granted) co_return Guard(this);
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), w));
    co_return Guard();
  }

 private:
  struct Waiter {
    Waiter(const Executor& ex, TimePoint until) : timer(ex, until) {}
    asio::steady_timer timer;
    bool granted = false;
  };

  // Hands the lock straight to the oldest waiter, so nobody can overtake it.
  void Unlock() {
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    auto w = std::move(waiters_.front());
    waiters_.pop_front();
    w->granted = true;
    w->timer.cancel();
  }

  Executor ex_;
  bool held_ = false;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace mv::mux
