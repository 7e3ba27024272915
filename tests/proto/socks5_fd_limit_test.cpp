// The SOCKS server out of descriptors (POSIX descriptor limits).
#include "proto/socks5_server.hpp"
#include "proto/socks5_test_handlers.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>

namespace mv::socks5 {
namespace {

using namespace std::chrono_literals;
using mvtest::RecordingHandler;

// Out of descriptors, accepting fails with an error that may pass; the server waits and
// tries again instead of ending.
TEST(Socks5Server, KeepsServingThroughTemporaryAcceptErrors) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers check whether memory is readable through a pipe of their own, so with
  // no descriptor left they report sound objects as broken.
  GTEST_SKIP() << "takes away the descriptors the sanitizers' own checks need";
#endif
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto handler = std::make_shared<RecordingHandler>(ex);
    auto ln = TcpListener::Listen(ex, "127.0.0.1:0");
    CO_ASSERT_TRUE(ln);
    auto server = NewServer(ex, "", 1min, handler, nullptr, {1ms, 4ms});
    auto c = co_await DialTcp((*ln)->LocalAddr().String());  // waits in the backlog
    CO_ASSERT_TRUE(c);

    rlimit saved{};
    CO_ASSERT_TRUE(getrlimit(RLIMIT_NOFILE, &saved) == 0);
    const int lowestFree = dup(0);
    close(lowestFree);
    rlimit none = saved;
    none.rlim_cur = static_cast<rlim_t>(lowestFree);
    CO_ASSERT_TRUE(setrlimit(RLIMIT_NOFILE, &none) == 0);
    auto served = std::make_shared<std::optional<Error>>();
    Spawn(ex, [=]() -> awaitable<void> { *served = co_await server->Serve(*ln); });
    co_await Sleep(20ms);  // several failed accepts
    setrlimit(RLIMIT_NOFILE, &saved);

    EXPECT_FALSE(*served);
    auto got = co_await handler->conns.Recv();
    CO_ASSERT_TRUE(got);
    (*got)->Close();
    (*c)->Close();
    (*ln)->Close();
    while (!*served) co_await Sleep(1ms);
    EXPECT_EQ(handler->quits, 1);
  });
}

}  // namespace
}  // namespace mv::socks5
