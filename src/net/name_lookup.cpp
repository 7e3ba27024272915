#include "net/name_lookup.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace mv {

TcpResults SystemLookup(const std::string& host, const std::string& port, error_code& ec) {
  // A resolver of its own: one of the loop's could outlive the loop on this thread.
  asio::io_context own;
  asio::ip::tcp::resolver resolver(own);
  return resolver.resolve(host, port, ec);
}

namespace {

// A lookup's waiter, shared by the loop (which may give up on it) and the lookup's thread
// (which answers it, if it is still there).
struct Pending {
  struct Waiter {
    Executor ex;
    detail::LookupHandler handler;
  };
  std::mutex mu;
  std::optional<Waiter> waiter;

  // Completes the waiter with `ec` and `results`, unless it has gone. From any thread.
  void Answer(error_code ec, TcpResults results) {
    std::lock_guard lock(mu);
    if (!waiter) return;
    // Posted under the lock, so that a loop that goes cannot forget the waiter meanwhile:
    // what is posted before, the loop destroys with its queue.
    asio::post(waiter->ex, asio::append(std::move(waiter->handler), ec, std::move(results)));
    waiter.reset();
  }

  // The waiter taken away unanswered. Destroyed by the caller, outside the lock.
  std::optional<Waiter> Forget() {
    std::lock_guard lock(mu);
    return std::exchange(waiter, std::nullopt);
  }
};

// The waiters of one loop, forgotten when the loop goes: a thread still looking up then
// finds nobody to answer.
class LookupWaiters final : public asio::execution_context::service {
 public:
  using key_type = LookupWaiters;
  static inline asio::execution_context::id id;

  explicit LookupWaiters(asio::execution_context& ctx) : service(ctx) {}

  // Loop thread only, as is the destruction of the loop that runs shutdown().
  void Add(const std::shared_ptr<Pending>& p) {
    pending_.remove_if([](const std::weak_ptr<Pending>& w) { return w.expired(); });
    pending_.push_back(p);
  }

 private:
  void shutdown() override {
    for (auto& w : pending_)
      if (auto p = w.lock()) p->Forget();
    pending_.clear();
  }

  std::list<std::weak_ptr<Pending>> pending_;
};

}  // namespace

namespace detail {

void StartLookup(const Executor& ex, std::string host, std::string port, BlockingLookup lookup,
                 LookupHandler handler) {
  error_code ec;
  if (asio::ip::make_address(host, ec), !ec) {
    auto results = asio::ip::tcp::resolver(ex).resolve(host, port, ec);
    asio::post(ex, asio::append(std::move(handler), ec, std::move(results)));
    return;
  }
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto p = std::make_shared<Pending>();
  p->waiter.emplace(Pending::Waiter{ex, std::move(handler)});
  asio::use_service<LookupWaiters>(asio::query(ex, asio::execution::context)).Add(p);
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<Pending>(p)](asio::cancellation_type) {
      if (auto p = weak.lock()) p->Answer(asio::error::operation_aborted, {});
    });
  }
  try {
    std::thread([p, host = std::move(host), port = std::move(port), lookup = std::move(lookup)] {
      error_code ec;
      auto results = lookup(host, port, ec);
      p->Answer(ec, std::move(results));
    }).detach();
  } catch (const std::system_error& e) {  // no thread to be had
    p->Answer(e.code(), {});
  }
}

}  // namespace detail

}  // namespace mv
