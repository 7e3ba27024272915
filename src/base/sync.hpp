// Waiting primitives for tasks of the loop: a mutex that may be held across a wait, and a
// group whose members a task can wait for. Loop thread only.
#pragma once

#include "base/chan.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <variant>

namespace mv {

// First come, first served.
class AsyncMutex {
 public:
  explicit AsyncMutex(Executor ex) : slot_(std::move(ex), 1) {}

  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        Unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { Unlock(); }
    void Unlock() {
      if (m_) std::exchange(m_, nullptr)->slot_.TryRecv();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  // Throws operation_aborted when the wait is cancelled: the caller then holds nothing and
  // the mutex is as it was, so the next waiter gets it.
  awaitable<Guard> Lock() {
    std::monostate token;  // a named value: GCC 12 destroys braced temporaries in co_await twice
    if (!co_await slot_.Send(token)) {
      throw boost::system::system_error(asio::error::operation_aborted, "AsyncMutex::Lock");
    }
    co_return Guard(this);
  }
  bool TryLock() {
    std::monostate m;
    return slot_.TrySend(m);
  }
  void Unlock() { slot_.TryRecv(); }
  bool locked() const { return slot_.size() != 0; }

 private:
  Chan<std::monostate> slot_;  // holds one item while locked; waiters are queued senders
};

class WaitGroup {
 public:
  explicit WaitGroup(Executor ex) : zero_(std::move(ex)) { zero_.expires_at(TimePoint::max()); }
  void Add(int n = 1) { count_ += n; }
  void Done() {
    if (--count_ <= 0) zero_.cancel();
  }
  int count() const { return count_; }
  awaitable<void> Wait() {
    while (count_ > 0) co_await zero_.async_wait(use_tuple);
  }

 private:
  int count_ = 0;
  asio::steady_timer zero_;  // never expires; Done() at zero wakes the waiters by cancelling
};

}  // namespace mv
