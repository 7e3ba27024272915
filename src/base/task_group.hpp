// The owner of a set of tasks: it starts them, can cancel them, and waits until every one has
// ended, so that no task outlives what it works on. A component keeps one group for the tasks
// it starts and closes it (CancelAndWait) before it goes away.
//
// Cancellation is Asio's per-task terminal cancellation: the operation the member waits on
// ends (a timer, a socket read, a Chan receive), and its next co_await throws
// operation_aborted. A member that ends that way after its group cancelled it has ended
// normally; any other exception escaping a member is a bug and stops the process.
// Loop thread only.
#pragma once

#include "base/loop.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <cstddef>
#include <list>
#include <memory>
#include <type_traits>

namespace mv {

class TaskGroup {
 public:
  explicit TaskGroup(Executor ex);
  // Cancels the members still running, without waiting: a group is closed with
  // CancelAndWait before it goes, and this only keeps a forgotten one from leaving them on.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts the coroutine function `f` as a member; `f` (with its captures) lives until the
  // task ends. Once the group is closed, `f` is dropped without being called and this
  // returns false: a component that is stopping starts nothing new.
  template <class F>
    requires std::is_invocable_r_v<awaitable<void>, F>
  bool Spawn(F f) {
    if (s_->closed) return false;
    auto it = s_->members.emplace(s_->members.end());
    asio::co_spawn(s_->ex, std::move(f),
                   asio::bind_cancellation_slot(it->signal.slot(), Ended{s_, it}));
    return true;
  }

  // Closes the group, cancels every member and returns once all have ended.
  awaitable<void> CancelAndWait();
  // Returns once every member has ended (members started meanwhile included).
  awaitable<void> Wait();
  // Closes the group and cancels every member, without waiting.
  void Cancel();

  const Executor& executor() const { return s_->ex; }
  bool closed() const { return s_->closed; }
  std::size_t size() const { return s_->members.size(); }

 private:
  struct Member {
    asio::cancellation_signal signal;
    bool cancelled = false;
  };
  // Shared with the members' completion handlers, so a member ending after the group is gone
  // (a loop torn down without a stop) touches nothing freed.
  struct State {
    explicit State(Executor e);
    Executor ex;
    std::list<Member> members;
    bool closed = false;
    asio::steady_timer idle;  // never expires; cancelled when the last member ends
  };
  struct Ended {
    std::shared_ptr<State> s;
    std::list<Member>::iterator it;
    void operator()(std::exception_ptr ep);
  };

  std::shared_ptr<State> s_;
};

}  // namespace mv
