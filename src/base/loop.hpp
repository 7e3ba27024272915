// The runtime: one io_context run by one thread (the loop) carries every socket, timer and
// protocol task; tasks are coroutines spawned on it.
#pragma once

#include "base/time.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>

namespace mv {

namespace asio = boost::asio;
using asio::awaitable;
using Executor = asio::any_io_executor;

// Completion token for Asio operations inside tasks: results as a tuple, never a throw.
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A task that escapes with an exception is a bug in this program: say so and stop.
[[noreturn]] void DieOnTaskException(std::exception_ptr ep);

// Starts `task` on `ex` as a task of its own; the caller goes on at once.
inline void Spawn(const Executor& ex, awaitable<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr ep) {
    if (ep) DieOnTaskException(ep);
  });
}

// Starts the coroutine function `f` as a task; `f` (with its captures) is kept alive until
// the task ends, so a capturing lambda is safe here, unlike a lambda invoked in place.
template <class F>
  requires std::is_invocable_r_v<awaitable<void>, F>
void Spawn(const Executor& ex, F f) {
  asio::co_spawn(ex, std::move(f), [](std::exception_ptr ep) {
    if (ep) DieOnTaskException(ep);
  });
}

// Waits `d` (a zero or negative duration yields to other tasks once).
awaitable<void> Sleep(Duration d);

// The executor of the task that is running.
inline awaitable<Executor> CurrentExecutor() { co_return co_await asio::this_coro::executor; }

class Loop {
 public:
  Loop();
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  Executor executor() { return ctx_.get_executor(); }
  asio::io_context& context() { return ctx_; }

  // Runs the loop on a thread of its own until Stop(); it sleeps in the kernel whenever it has
  // nothing to run (docs/runtime.md).
  void Start();
  void Stop();
  bool InLoopThread() const { return thread_.get_id() == std::this_thread::get_id(); }

  // From a thread other than the loop's: runs `make()` as a task on the loop and waits for
  // its result.
  template <class F>
  auto RunSync(F make) -> typename decltype(make())::value_type {
    using T = typename decltype(make())::value_type;
    std::promise<std::conditional_t<std::is_void_v<T>, std::monostate, T>> done;
    auto fut = done.get_future();
    asio::co_spawn(ctx_, std::move(make), [&done](std::exception_ptr ep, auto... v) {
      if (ep) DieOnTaskException(ep);
      if constexpr (sizeof...(v) == 0) done.set_value({});
      else done.set_value(std::move(v)...);
    });
    if constexpr (std::is_void_v<T>) fut.get();
    else return fut.get();
  }

 private:
  asio::io_context ctx_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Runs `task` to completion on `ctx` in the calling thread (tests and tools).
template <class T>
T RunBlocking(asio::io_context& ctx, awaitable<T> task) {
  std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> out;
  std::exception_ptr err;
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr ep, auto... v) {
    err = ep;
    if constexpr (sizeof...(v) == 0) out.emplace();
    else if (!ep) out.emplace(std::move(v)...);
  });
  ctx.restart();
  while (!out && !err && ctx.run_one() > 0) {
  }
  if (err) std::rethrow_exception(err);
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

}  // namespace mv
