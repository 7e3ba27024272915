#include "net/served_connection.hpp"

#include "base/socket_records.hpp"
#include "platform/free_memory.hpp"

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <utility>

namespace mv {
namespace {

// Giving memory back walks the heap, so it waits for enough closed connections to be
// worth it: many at once, or a few once the servers are idle.
constexpr std::size_t kClosedBurst = 4096;
constexpr std::size_t kClosedBeforeIdle = 64;

// Once the servers are idle, memory goes back this long after the last close rather than at
// once: closing a connection starts work that outlives it (a tunnel stream's closing frame,
// the tunnel's count of its streams), and what that work still holds, scattered among the
// connections' freed memory, kept most of a burst's heap pages resident (about 12 MiB after
// 1,000 idle tunnelled connections against an idle size of 17 MiB).
constexpr auto kQuietBeforeReturn = std::chrono::milliseconds(250);

std::atomic<std::size_t> served{0};
std::atomic<std::size_t> closedSinceReturn{0};

// The loop's timer for the return once idle: a service of the loop's context, so that it
// goes with the loop and a wait still pending then is dropped, not run.
class QuietReturn : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit QuietReturn(asio::execution_context& ctx) : service(ctx) {}

  // (Re)starts the wait; a connection served meanwhile calls the return off. Once the loop
  // is shutting down (connections that were never stopped end then) nothing is started.
  void Arm(const Executor& ex) {
    if (stopped_) return;
    if (!timer_) timer_.emplace(ex);
    timer_->expires_after(kQuietBeforeReturn);
    timer_->async_wait([ex](boost::system::error_code ec) {
      if (!ec && served.load(std::memory_order_relaxed) == 0)
        ReleaseClosedSocketRecords(ex, platform::ReturnFreeMemory);
    });
  }

 private:
  // The timer goes now, while the timer service it uses is certainly still there.
  void shutdown() override {
    stopped_ = true;
    timer_.reset();
  }
  bool stopped_ = false;
  std::optional<asio::steady_timer> timer_;  // made with the first wait, on the loop's executor
};

}  // namespace

ServedConnection::ServedConnection(Executor ex) : ex_(std::move(ex)) { served.fetch_add(1, std::memory_order_relaxed); }

ServedConnection::~ServedConnection() {
  const std::size_t left = served.fetch_sub(1, std::memory_order_relaxed) - 1;
  const std::size_t closed = closedSinceReturn.fetch_add(1, std::memory_order_relaxed) + 1;
  if (closed >= kClosedBurst) {
    closedSinceReturn.store(0, std::memory_order_relaxed);
    ReleaseClosedSocketRecords(ex_, platform::ReturnFreeMemory);
  } else if (left == 0 && closed >= kClosedBeforeIdle) {
    closedSinceReturn.store(0, std::memory_order_relaxed);
    asio::use_service<QuietReturn>(asio::query(ex_, asio::execution::context)).Arm(ex_);
  }
}

std::size_t ServedConnection::Count() { return served.load(std::memory_order_relaxed); }

}  // namespace mv
