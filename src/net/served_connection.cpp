#include "net/served_connection.hpp"

#include "base/socket_records.hpp"
#include "platform/free_memory.hpp"

#include <atomic>
#include <utility>

namespace mv {
namespace {

// Giving memory back walks the heap, so it waits for enough closed connections to be
// worth it: many at once, or a few once the servers are idle.
constexpr std::size_t kClosedBurst = 4096;
constexpr std::size_t kClosedBeforeIdle = 64;

std::atomic<std::size_t> served{0};
std::atomic<std::size_t> closedSinceReturn{0};

}  // namespace

ServedConnection::ServedConnection(Executor ex) : ex_(std::move(ex)) { served.fetch_add(1, std::memory_order_relaxed); }

ServedConnection::~ServedConnection() {
  const std::size_t left = served.fetch_sub(1, std::memory_order_relaxed) - 1;
  const std::size_t closed = closedSinceReturn.fetch_add(1, std::memory_order_relaxed) + 1;
  if (closed >= kClosedBurst || (left == 0 && closed >= kClosedBeforeIdle)) {
    closedSinceReturn.store(0, std::memory_order_relaxed);
    ReleaseClosedSocketRecords(ex_, platform::ReturnFreeMemory);
  }
}

std::size_t ServedConnection::Count() { return served.load(std::memory_order_relaxed); }

}  // namespace mv
