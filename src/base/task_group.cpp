#include "base/task_group.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace mv {

namespace {

bool IsAborted(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

TaskGroup::State::State(Executor e) : ex(e), idle(e) { idle.expires_at(TimePoint::max()); }

TaskGroup::TaskGroup(Executor ex) : s_(std::make_shared<State>(std::move(ex))) {}

TaskGroup::~TaskGroup() { Cancel(); }

void TaskGroup::Ended::operator()(std::exception_ptr ep) {
  if (ep && !(it->cancelled && IsAborted(ep))) DieOnTaskException(ep);
  s->members.erase(it);
  if (s->members.empty()) s->idle.cancel();
}

void TaskGroup::Cancel() {
  s_->closed = true;
  // Emitting only marks the member and ends the operation it waits on; nothing runs here
  // that could end a member and erase it from under the loop.
  for (auto& m : s_->members) {
    if (m.cancelled) continue;
    m.cancelled = true;
    m.signal.emit(asio::cancellation_type::terminal);
  }
}

awaitable<void> TaskGroup::Wait() {
  auto s = s_;
  while (!s->members.empty()) co_await s->idle.async_wait(use_tuple);
}

awaitable<void> TaskGroup::CancelAndWait() {
  Cancel();
  co_await Wait();
}

}  // namespace mv
