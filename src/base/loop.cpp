#include "base/loop.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace mv {

void DieOnTaskException(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fatal: task ended with exception: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "fatal: task ended with unknown exception\n");
  }
  std::abort();
}

awaitable<void> Sleep(Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(use_tuple);
}

Loop::Loop() : work_(ctx_.get_executor()) {}

Loop::~Loop() { Stop(); }

void Loop::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { ctx_.run(); });
}

void Loop::Stop() {
  work_.reset();
  ctx_.stop();
  if (thread_.joinable() && !InLoopThread()) thread_.join();
}

}  // namespace mv
