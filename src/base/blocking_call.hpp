// Runs blocking work (starting a program and waiting for it, file I/O) on a thread of its own
// so the loop goes on carrying the connections meanwhile; the calling task resumes on its
// own executor with the result.
#pragma once

#include "base/loop.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/thread_pool.hpp>

#include <type_traits>

namespace mv {

template <class F>
awaitable<std::invoke_result_t<F&>> BlockingCall(asio::thread_pool& pool, F f) {
  using R = std::invoke_result_t<F&>;
  // Named, not a temporary of the co_await expression: GCC 12 destroys a lambda temporary
  // there twice, and this one owns what `f` captured.
  auto work = [f = std::move(f)]() mutable -> awaitable<R> { co_return f(); };
  auto ex = pool.get_executor();
  // No cancellation reaches the work: it cannot stop a blocking call anyway, and in Boost
  // 1.81 co_spawn hands the pool's thread a pointer to the caller's cancellation state, which
  // is gone when the caller is cancelled just as the work ends.
  co_return co_await asio::co_spawn(
      ex, std::move(work), asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

}  // namespace mv
