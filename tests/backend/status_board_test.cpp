// The backend's status board: the last race's table as its outcomes arrive, the state with
// its time, and the connections counted each way.
#include "backend/status_board.hpp"

#include "backend/tunnel_fakes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mv {
namespace {

using fakes::Proxy;

// An attempt's start (no outcome) or its outcome.
struct Report {
  // Index into the proxy list given to beginRace, counted from 0.
  std::size_t row;
  std::optional<ProxyConnResult> res;
  int latency = 0;
};

// The part of an attempt that the table tests compare. The defaulted == lets EXPECT_EQ check a
// whole table at once.
struct Row {
  bool tried;
  std::optional<ProxyConnResult> result;
  int latency;
  bool operator==(const Row&) const = default;
};

// Lets gtest print a mismatch readably: an untried row shows as "-/0", one under way as "tried
// -/0".
std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << (r.tried ? "tried " : "") << (r.result ? std::string(to_string(*r.result)) : "-") << "/"
            << r.latency;
}

// A board that has had no race gives an empty vector, just as a race without proxies would.
std::vector<Row> Rows(const statusBoard& board) {
  std::vector<Row> out;
  auto s = board.snapshot();
  if (s.lastRace) {
    for (const auto& a : s.lastRace->attempts) out.push_back({a.tried, a.result, a.latency});
  }
  return out;
}

// A start passes on only the row, so a latency set in such a report is ignored.
void Apply(statusBoard& board, std::uint64_t race, const Report& r) {
  if (r.res) board.attemptResult(race, r.row, *r.res, r.latency);
  else board.attemptStarted(race, r.row);
}

// In the winner case row 2 gets tunsucc with 37, then tunestd with the default 0, and must still
// show 37: the later outcome replaces the result but not the latency.
TEST(StatusBoard, TheLastRaceTableFollowsEachProxysOutcomes) {
  using enum ProxyConnResult;
  const Row untried{false, std::nullopt, 0}, underWay{true, std::nullopt, 0};
  struct Case {
    const char* name;
    std::vector<Report> reports;
    std::vector<Row> want;
  } cases[] = {
      {"nothing tried yet", {}, {untried, untried, untried}},
      {"two under way", {{0}, {1}}, {underWay, underWay, untried}},
      {"failures and a winner that keeps its credential's latency",
       {{0}, {1}, {0, connfail}, {2}, {1, tunfail}, {2, tunsucc, 37}, {2, tunestd}},
       {{true, connfail, 0}, {true, tunfail, 0}, {true, tunestd, 37}}},
      {"an accepted loser next to the winner",
       {{0}, {1}, {1, tunsucc, 12}, {0, tunsucc, 9}, {1, tunestd}},
       {{true, tunsucc, 9}, {true, tunestd, 12}, untried}},
      {"a row outside the race changes nothing", {{3}, {3, connfail}, {99, tunsucc, 5}},
       {untried, untried, untried}},
  };
  for (const auto& c : cases) {
    statusBoard board;
    // Three proxies make rows 0 to 2, so the reports for rows 3 and 99 fall outside the table. The
    // returned id has to go with each report.
    auto race = board.beginRace(std::vector<ProxyInfo>{Proxy("a:1"), Proxy("b:1"), Proxy("c:1")});
    for (const auto& r : c.reports) Apply(board, race, r);
    EXPECT_EQ(Rows(board), c.want) << c.name;
  }
}

TEST(StatusBoard, ANewRaceReplacesTheTableAndLateOutcomesOfTheOldOneAreDropped) {
  statusBoard board;
  EXPECT_FALSE(board.snapshot().lastRace);
  const auto before = std::chrono::system_clock::now();
  auto first = board.beginRace(std::vector<ProxyInfo>{Proxy("a:1"), Proxy("b:1")});
  board.attemptStarted(first, 0);
  board.attemptResult(first, 0, ProxyConnResult::connfail, 0);
  board.attemptStarted(first, 1);
  auto second = board.beginRace(std::vector<ProxyInfo>{Proxy("m.example", "meek")});
  board.attemptResult(first, 1, ProxyConnResult::tunsucc, 40);  // the old race's straggler
  // Row 0 exists in the new table too, so only the race id can keep this start off it. The
  // straggler above names row 1, which the one-row table lacks anyway.
  board.attemptStarted(first, 0);

  auto s = board.snapshot();
  ASSERT_TRUE(s.lastRace);
  EXPECT_GE(s.lastRace->started, before);
  // Stops the test here on a wrong size, since the next line indexes the first attempt.
  ASSERT_EQ(s.lastRace->attempts.size(), 1u);
  const auto& row = s.lastRace->attempts[0];
  EXPECT_EQ(row.proxy.Addr, "m.example");
  EXPECT_EQ(row.proxy.Type, "meek");
  EXPECT_EQ(row.proxy.Region, "hk");
  EXPECT_EQ(row.proxy.Category, "free");
  EXPECT_EQ(row.proxy.Arg, "");  // key material stays off the board
  EXPECT_FALSE(row.tried);
  EXPECT_FALSE(row.result);
  // The current id is still accepted after the stale reports.
  board.attemptStarted(second, 0);
  board.attemptResult(second, 0, ProxyConnResult::tunfail, 0);
  EXPECT_EQ(Rows(board), (std::vector<Row>{{true, ProxyConnResult::tunfail, 0}}));
}

TEST(StatusBoard, StateCarriesTheTimeOfItsLastChange) {
  statusBoard board;
  auto s = board.snapshot();
  EXPECT_EQ(s.state, State::STOPPED);
  const auto made = s.stateSince;
  EXPECT_EQ(s.countingSince, made);
  // The list ends on STOPPED, the state a new board starts in, so returning to it must also renew
  // the time.
  for (State st : {State::STARTING, State::CONNECTING, State::CONNECTED, State::STOPPED}) {
    const auto before = std::chrono::system_clock::now();
    board.setState(st);
    s = board.snapshot();
    EXPECT_EQ(s.state, st);
    EXPECT_GE(s.stateSince, before);
    EXPECT_EQ(s.countingSince, made);  // counting is not restarted by a state change
  }
}

TEST(StatusBoard, ConnectionsAreCountedByRouteAndOpenWhileTheirGuardLives) {
  statusBoard board;
  {
    // Each guard needs a name: an unnamed one would die at the end of its statement and the
    // connection would no longer count as open.
    auto t1 = board.countConnection(Route::tunnelled);
    auto d1 = board.countConnection(Route::direct);
    {
      auto t2 = board.countConnection(Route::tunnelled);
      auto s = board.snapshot();
      EXPECT_EQ(s.tunnelled.total, 2u);
      EXPECT_EQ(s.tunnelled.open, 2u);
      EXPECT_EQ(s.direct.total, 1u);
      EXPECT_EQ(s.direct.open, 1u);
    }
    // t1 stays in scope after the move, so two guard objects are destroyed for one connection.
    // With t2 already gone, open is 1 here and must end at exactly 0.
    auto moved = std::move(t1);  // a moved guard uncounts once
    auto s = board.snapshot();
    EXPECT_EQ(s.tunnelled.open, 1u);
  }
  // With the guards gone open is back to 0, while the totals keep what was counted.
  auto s = board.snapshot();
  EXPECT_EQ(s.tunnelled.total, 2u);
  EXPECT_EQ(s.tunnelled.open, 0u);
  EXPECT_EQ(s.direct.total, 1u);
  EXPECT_EQ(s.direct.open, 0u);
}

}  // namespace
}  // namespace mv
