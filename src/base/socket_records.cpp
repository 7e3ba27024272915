#include "base/socket_records.hpp"

#include <boost/asio/post.hpp>
#include <boost/version.hpp>

#if defined(BOOST_ASIO_HAS_EPOLL)
#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/scheduler.hpp>

#include <type_traits>
#include <utility>

// The reactor's pool of records and its lock are private members. An explicit instantiation
// may name private members, so one instantiation below hands out pointers to them; nothing
// else of the reactor is touched. Its layout is Boost 1.81's: look again on an upgrade.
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
struct PoolFreeList {
  friend constexpr auto MemberOf(PoolFreeList);
};
template struct Expose<&detail::epoll_reactor::registered_descriptors_, ReactorPool>;
template struct Expose<&detail::epoll_reactor::registered_descriptors_mutex_, ReactorPoolLock>;
template struct Expose<&detail::object_pool<Record>::free_list_, PoolFreeList>;

// Records taken off the pool's free list, freed with this object, whether the handler that
// holds it runs or is destroyed unrun when the context shuts down.
class ClosedRecords {
 public:
  explicit ClosedRecords(Record* list) : list_(list) {}
  ClosedRecords(ClosedRecords&& o) noexcept : list_(std::exchange(o.list_, nullptr)) {}
  ClosedRecords& operator=(ClosedRecords&&) = delete;
  ~ClosedRecords() {
    while (list_) {
      Record* next = detail::object_pool_access::next(list_);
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
  Record* closed = nullptr;
  {
    auto& lock = reactor.*MemberOf(ReactorPoolLock{});
    std::remove_reference_t<decltype(lock)>::scoped_lock held(lock);
    closed = std::exchange((reactor.*MemberOf(ReactorPool{})).*MemberOf(PoolFreeList{}), nullptr);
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
