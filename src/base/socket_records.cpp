#include "base/socket_records.hpp"

#include <boost/asio/post.hpp>
#include <boost/version.hpp>

#if defined(BOOST_ASIO_HAS_EPOLL)
#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/scheduler.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

// The reactor's pool of records, its lock and its epoll descriptor are private members. An
// explicit instantiation may name private members, so one instantiation below hands out
// pointers to them; nothing else of the reactor is touched. Its layout is Boost 1.81's: look
// again on an upgrade.
static_assert(BOOST_VERSION / 100 == 1081, "check epoll_reactor's record pool against this Boost");

namespace {

namespace detail = boost::asio::detail;
using Record = detail::epoll_reactor::descriptor_state;

template <auto Member, class Tag>
struct Expose {
  friend constexpr auto MemberOf(Tag) { return Member; }
};
struct ReactorPool {
  friend constexpr auto MemberOf(ReactorPool);
};
struct ReactorPoolLock {
  friend constexpr auto MemberOf(ReactorPoolLock);
};
struct ReactorEpoll {
  friend constexpr auto MemberOf(ReactorEpoll);
};
struct PoolFreeList {
  friend constexpr auto MemberOf(PoolFreeList);
};
template struct Expose<&detail::epoll_reactor::registered_descriptors_, ReactorPool>;
template struct Expose<&detail::epoll_reactor::registered_descriptors_mutex_, ReactorPoolLock>;
template struct Expose<&detail::epoll_reactor::epoll_fd_, ReactorEpoll>;
template struct Expose<&detail::object_pool<Record>::free_list_, PoolFreeList>;

Record*& NextOf(Record* r) { return detail::object_pool_access::next(r); }

// The user data of every entry of the epoll set `epollFd`, sorted: for the reactor, the
// records the kernel can still report. Asio does not take a socket it opened itself off the
// set when it closes it, and the kernel keeps the entry, reporting events to the record,
// while any other copy of the descriptor lives (a child that inherited it, a dup). Nothing
// when the set cannot be read.
std::optional<std::vector<std::uintptr_t>> EntriesOf(int epollFd) {
  const std::string path = "/proc/self/fdinfo/" + std::to_string(epollFd);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[16384];
  ssize_t got;
  while ((got = ::read(fd, chunk, sizeof chunk)) != 0) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (got < 0) return std::nullopt;
  // One line per entry: "tfd: <fd> events: <mask> data: <hex>  pos:..."
  std::vector<std::uintptr_t> entries;
  for (std::string_view rest = text; !rest.empty();) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    if (!line.starts_with("tfd:")) continue;
    const auto at = line.find("data:");
    const auto digits = at == std::string_view::npos ? at : line.find_first_not_of(' ', at + 5);
    std::uintptr_t data = 0;
    if (digits == std::string_view::npos ||
        std::from_chars(line.data() + digits, line.data() + line.size(), data, 16).ec != std::errc())
      return std::nullopt;  // a format this code does not know
    entries.push_back(data);
  }
  // The reactor's own wake-up descriptor is always in the set.
  if (entries.empty()) return std::nullopt;
  std::ranges::sort(entries);
  return entries;
}

// Records taken off the pool's free list, freed with this object, whether the handler that
// holds it runs or is destroyed unrun when the context shuts down.
class ClosedRecords {
 public:
  explicit ClosedRecords(Record* list) : list_(list) {}
  ClosedRecords(ClosedRecords&& o) noexcept : list_(std::exchange(o.list_, nullptr)) {}
  ClosedRecords& operator=(ClosedRecords&&) = delete;
  ~ClosedRecords() {
    while (list_) {
      Record* next = NextOf(list_);
      detail::object_pool_access::destroy(list_);
      list_ = next;
    }
  }

 private:
  Record* list_;
};

}  // namespace

namespace mv {

void ReleaseClosedSocketRecords(const Executor& ex, std::function<void()> then) {
  // Only from a handler the context runs: once the context shuts down, the reactor moves
  // the records of sockets still open to its free list, and their sockets look at them
  // when they close.
  auto& ctx = asio::query(ex, asio::execution::context);
  const bool inHandler =
      asio::has_service<detail::scheduler>(ctx) && asio::use_service<detail::scheduler>(ctx).can_dispatch();
  if (!inHandler || !asio::has_service<detail::epoll_reactor>(ctx)) {
    asio::post(ex, std::move(then));
    return;
  }
  auto& reactor = asio::use_service<detail::epoll_reactor>(ctx);
  auto& lock = reactor.*MemberOf(ReactorPoolLock{});
  using Held = std::remove_reference_t<decltype(lock)>::scoped_lock;
  Record*& freeList = (reactor.*MemberOf(ReactorPool{})).*MemberOf(PoolFreeList{});
  // Taken off the free list first: a record no longer there cannot be given to a socket and
  // enter the epoll set again, so what the set holds now is all the kernel can ever report.
  Record* taken = nullptr;
  {
    Held held(lock);
    taken = std::exchange(freeList, nullptr);
  }
  if (!taken) {
    asio::post(ex, std::move(then));
    return;
  }
  const auto watched = EntriesOf(reactor.*MemberOf(ReactorEpoll{}));
  Record* closed = nullptr;
  Record* kept = nullptr;
  Record* keptLast = nullptr;
  while (taken) {
    Record* r = std::exchange(taken, NextOf(taken));
    if (watched && !std::ranges::binary_search(*watched, reinterpret_cast<std::uintptr_t>(r))) {
      NextOf(r) = std::exchange(closed, r);
    } else {
      if (!kept) keptLast = r;
      NextOf(r) = std::exchange(kept, r);
    }
  }
  // The others go back for reuse, and for the next release once their descriptors close.
  if (kept) {
    Held held(lock);
    NextOf(keptLast) = std::exchange(freeList, kept);
  }
  asio::post(ex, [records = ClosedRecords(closed), then = std::move(then)]() mutable {
    { ClosedRecords freed = std::move(records); }
    then();
  });
}

}  // namespace mv
#else
namespace mv {

void ReleaseClosedSocketRecords(const Executor& ex, std::function<void()> then) {
  asio::post(ex, std::move(then));
}

}  // namespace mv
#endif
