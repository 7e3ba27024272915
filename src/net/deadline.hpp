// One direction's deadline for a Conn built on Asio operations: while an operation is
// pending, a timer cancels it (and only it) when the deadline passes.
#pragma once

#include "base/error.hpp"
#include "base/loop.hpp"
#include "base/time.hpp"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>

namespace mv {

class OpDeadline {
 public:
  explicit OpDeadline(const Executor& ex);
  ~OpDeadline();
  OpDeadline(const OpDeadline&) = delete;
  OpDeadline& operator=(const OpDeadline&) = delete;

  void Set(TimePoint t);
  TimePoint Get() const;
  bool Passed() const;
  // Cancels the pending operation, if any (Close of the owner).
  void Abort();

  // Marks one operation pending for its lifetime. Bind slot() to the Asio operation;
  // afterwards timed_out() tells whether the deadline cancelled it. The awaiting
  // coroutine's own cancellation (`outer`) is forwarded too.
  class Op {
   public:
    Op(OpDeadline& d, asio::cancellation_slot outer);
    ~Op();
    Op(const Op&) = delete;
    Op& operator=(const Op&) = delete;
    asio::cancellation_slot slot();
    bool timed_out() const;

   private:
    OpDeadline& d_;
    asio::cancellation_slot outer_;
  };

 private:
  struct State;
  static void arm(const std::shared_ptr<State>& s);
  std::shared_ptr<State> s_;
};

// The cancellation slot of the running coroutine, to hand to OpDeadline::Op.
inline awaitable<asio::cancellation_slot> CurrentCancellationSlot() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.slot();
}

}  // namespace mv
