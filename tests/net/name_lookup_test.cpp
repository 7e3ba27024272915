#include "net/name_lookup.hpp"

#include "base/task_group.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace mv {
namespace {

using namespace std::chrono_literals;

// A lookup below that blocks until the test lets it go, as one whose name server does not
// answer does. It gives up by itself after 10 s, so that a wait it holds shows as a failure
// rather than a hang.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;
  bool returned = false;

  bool Entered() {
    std::lock_guard lock(mu);
    return entered;
  }
  bool Returned() {
    std::lock_guard lock(mu);
    return returned;
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

BlockingLookup GatedLookup(std::shared_ptr<Gate> gate) {
  return [gate](const std::string&, const std::string&, error_code& ec) {
    std::unique_lock lock(gate->mu);
    gate->entered = true;
    gate->cv.wait_for(lock, 10s, [&] { return gate->open; });
    gate->returned = true;
    ec = asio::error::host_not_found;
    return TcpResults();
  };
}

// Once the lookup's thread has ended, only the test holds the gate.
void WaitForLookupThread(const std::shared_ptr<Gate>& gate) {
  for (int i = 0; i < 10000 && gate.use_count() > 1; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(gate.use_count(), 1);
}

TEST(AsyncLookupTcp, CancelledTaskEndsAtOnceWhileTheLookupBelowStillRuns) {
  auto gate = std::make_shared<Gate>();
  mvtest::Run([gate](Executor ex) -> awaitable<void> {
    TaskGroup group(ex);
    std::optional<error_code> got;
    group.Spawn([&]() -> awaitable<void> {
      const std::string host = "unanswered.test", port = "80";
      const BlockingLookup lookup = GatedLookup(gate);
      auto [ec, results] = co_await AsyncLookupTcp(ex, host, port, use_tuple, lookup);
      got = ec;
    });
    CO_ASSERT_TRUE(co_await mvtest::WaitFor([&] { return gate->Entered(); }));
    co_await group.CancelAndWait();
    EXPECT_EQ(got, std::optional<error_code>(asio::error::operation_aborted));
    EXPECT_FALSE(gate->Returned()) << "the cancelled task waited for the lookup below";
  });
  gate->Open();
  WaitForLookupThread(gate);  // its late answer finds nobody waiting
}

TEST(AsyncLookupTcp, LoopThatGoesIsNotHeldByALookupUnderWay) {
  auto gate = std::make_shared<Gate>();
  bool answered = false;
  {
    asio::io_context ctx;
    Spawn(ctx.get_executor(), [ex = ctx.get_executor(), gate, &answered]() -> awaitable<void> {
      const std::string host = "unanswered.test", port = "80";
      const BlockingLookup lookup = GatedLookup(gate);
      co_await AsyncLookupTcp(ex, host, port, use_tuple, lookup);
      answered = true;
    });
    for (int i = 0; i < 10000 && !gate->Entered(); ++i) {
      ctx.poll();
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(gate->Entered());
  }  // the loop goes, its task still waiting
  EXPECT_FALSE(gate->Returned()) << "the loop's end waited for the lookup below";
  EXPECT_FALSE(answered);
  gate->Open();
  WaitForLookupThread(gate);  // its answer goes nowhere: the loop has gone
}

TEST(AsyncLookupTcp, AnswersNamesAndAddresses) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    const std::string address = "127.0.0.1", name = "localhost", port = "8080";
    auto [ec, results] = co_await AsyncLookupTcp(ex, address, port, use_tuple);
    CO_ASSERT_FALSE(ec);
    CO_ASSERT_TRUE(results.size() == 1u);
    EXPECT_EQ(results.begin()->endpoint(),
              asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 8080));

    std::tie(ec, results) = co_await AsyncLookupTcp(ex, name, port, use_tuple);
    EXPECT_FALSE(ec) << ec.message();
    CO_ASSERT_FALSE(results.empty());
    for (const auto& entry : results) {
      EXPECT_TRUE(entry.endpoint().address().is_loopback()) << entry.endpoint();
      EXPECT_EQ(entry.endpoint().port(), 8080);
    }

    // What the lookup below says is what the caller gets.
    BlockingLookup unknown = [](const std::string&, const std::string&, error_code& e) {
      e = asio::error::host_not_found;
      return TcpResults();
    };
    const std::string unanswered = "unknown.test";
    std::tie(ec, results) = co_await AsyncLookupTcp(ex, unanswered, port, use_tuple, unknown);
    EXPECT_EQ(ec, asio::error::host_not_found);
  });
}

}  // namespace
}  // namespace mv
