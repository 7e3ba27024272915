/*
 * Cancels a pending Asio operation when its deadline passes. An Op marks the operation pending and
 * arms the timer; on expiry the timer records the timeout and emits the signal whose slot the
 * operation is bound to. Set re-arms during an operation, and otherwise keeps the time for the
 * next Op.
 */
#include "net/deadline.hpp"

namespace mv {

struct OpDeadline::State {
  explicit State(const Executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  asio::cancellation_signal sig;
  TimePoint deadline{};
  std::uint64_t gen = 0;  // tells a stale timer completion from the current one
  bool pending = false;
  bool timed_out = false;

  void Fire() {
    timed_out = true;
    sig.emit(asio::cancellation_type::terminal);
  }
};

OpDeadline::OpDeadline(const Executor& ex) : s_(std::make_shared<State>(ex)) {}

OpDeadline::~OpDeadline() { s_->timer.cancel(); }

TimePoint OpDeadline::Get() const { return s_->deadline; }

bool OpDeadline::Passed() const {
  return s_->deadline != kNoDeadline && s_->deadline <= Clock::now();
}

void OpDeadline::Set(TimePoint t) {
  s_->deadline = t;
  // Cancelling cannot recall a completion that is already queued; the changed generation makes it
  // return without firing.
  ++s_->gen;
  s_->timer.cancel();
  if (s_->pending) arm();
}

void OpDeadline::Abort() {
  if (s_->pending) s_->sig.emit(asio::cancellation_type::terminal);
}

void OpDeadline::arm() {
  State& s = *s_;
  if (s.deadline == kNoDeadline) return;
  if (s.deadline <= Clock::now()) {
    s.Fire();
    return;
  }
  s.timer.expires_at(s.deadline);
  // The handler shares ownership of the state, so it can still run after the OpDeadline is gone.
  s.timer.async_wait([st = s_, gen = s.gen](error_code ec) {
    if (ec || st->gen != gen || !st->pending) return;
    st->Fire();
  });
}

OpDeadline::Op::Op(OpDeadline& d, asio::cancellation_slot outer) : d_(d), outer_(outer) {
  State& s = *d_.s_;
  s.pending = true;
  s.timed_out = false;
  if (outer_.is_connected()) {
    outer_.assign([st = d_.s_](asio::cancellation_type t) { st->sig.emit(t); });
  }
  d_.arm();
}

OpDeadline::Op::~Op() {
  State& s = *d_.s_;
  s.pending = false;
  ++s.gen;
  s.timer.cancel();
  if (outer_.is_connected()) outer_.clear();
}

asio::cancellation_slot OpDeadline::Op::slot() { return d_.s_->sig.slot(); }

bool OpDeadline::Op::timed_out() const { return d_.s_->timed_out; }

}  // namespace mv
