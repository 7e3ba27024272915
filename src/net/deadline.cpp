#include "net/deadline.hpp"

#include <optional>

namespace mv {

// The timer is not cancelled when an operation ends: a relay sets a deadline a little later
// before every read and write, and arming and cancelling a timer for each of them cost a
// timer update and a handler run per operation. A wait in flight for an expiry no later than
// the deadline is kept; when it fires it checks the deadline then, and waits again for
// whatever is left if an operation is pending. Only a deadline moved earlier re-arms it.
struct OpDeadline::State {
  explicit State(const Executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  asio::cancellation_signal sig;
  TimePoint deadline{};
  std::optional<TimePoint> armed;  // expiry of the wait in flight
  std::uint64_t gen = 0;           // tells a superseded wait's completion from the current one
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
  if (s_->pending) arm(s_);
}

void OpDeadline::Abort() {
  if (s_->pending) s_->sig.emit(asio::cancellation_type::terminal);
}

void OpDeadline::arm(const std::shared_ptr<State>& st) {
  State& s = *st;
  if (s.deadline == kNoDeadline) return;
  if (s.deadline <= Clock::now()) {
    s.Fire();
    return;
  }
  if (s.armed && *s.armed <= s.deadline) return;
  s.timer.expires_at(s.deadline);  // a wait in flight completes as superseded
  s.armed = s.deadline;
  s.timer.async_wait([st, gen = ++s.gen](error_code ec) {
    if (st->gen != gen) return;
    st->armed.reset();
    if (!ec && st->pending) arm(st);
  });
}

OpDeadline::Op::Op(OpDeadline& d, asio::cancellation_slot outer) : d_(d), outer_(outer) {
  State& s = *d_.s_;
  s.pending = true;
  s.timed_out = false;
  if (outer_.is_connected()) {
    outer_.assign([st = d_.s_](asio::cancellation_type t) { st->sig.emit(t); });
  }
  arm(d_.s_);
}

OpDeadline::Op::~Op() {
  d_.s_->pending = false;
  if (outer_.is_connected()) outer_.clear();
}

asio::cancellation_slot OpDeadline::Op::slot() { return d_.s_->sig.slot(); }

bool OpDeadline::Op::timed_out() const { return d_.s_->timed_out; }

}  // namespace mv
