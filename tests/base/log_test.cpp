#include "base/log.hpp"
#include "support/posix_regex.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace mv {
namespace {

// A log line: the time prefix, the text, one newline.
const std::string kLine = "([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}) ([^\n]*)\n";

std::string LocalPrefixNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

// Installs a sink that keeps the raw lines, and puts the previous one back.
class RawLines {
 public:
  RawLines()
      : previous_(SetLogSink([this](std::string_view line) { lines.emplace_back(line); })) {}
  ~RawLines() { SetLogSink(std::move(previous_)); }
  std::vector<std::string> lines;

 private:
  LogSink previous_;
};

TEST(Log, LinesCarryTheLocalDateAndTimeAndEndWithOneLineFeed) {
  RawLines raw;
  const std::string before = LocalPrefixNow();
  Log("hello %d", 5);
  const std::string after = LocalPrefixNow();
  LogLine("done\n");
  LogLine("");
  LogLine("two\nlines");

  ASSERT_EQ(raw.lines.size(), 4u);
  auto m = mv::test::ReMatch(raw.lines[0], kLine);
  ASSERT_TRUE(m) << raw.lines[0];
  EXPECT_EQ((*m)[2], "hello 5");
  if (before == after) {  // same second: the prefix must be exactly it
    EXPECT_EQ((*m)[1], before);
  }
  EXPECT_TRUE(raw.lines[1].ends_with(" done\n") && !raw.lines[1].ends_with("\n\n"));
  EXPECT_TRUE(mv::test::ReMatch(raw.lines[2], kLine)) << raw.lines[2];
  EXPECT_TRUE(raw.lines[3].ends_with(" two\nlines\n")) << raw.lines[3];
}

TEST(Log, CaptureCollectsTextAndRestoresThePreviousSink) {
  RawLines raw;
  {
    LogCapture outer;
    Log("[backend] %s", "start");
    {
      LogCapture inner;
      LogLine("inner only\n");
      EXPECT_EQ(inner.lines(), std::vector<std::string>{"inner only"});
    }
    Log("[ui] port %d", 8080);
    EXPECT_EQ(outer.lines(), (std::vector<std::string>{"[backend] start", "[ui] port 8080"}));
    EXPECT_TRUE(outer.Contains("port 80"));
    EXPECT_FALSE(outer.Contains("inner"));
  }
  LogLine("after");
  ASSERT_EQ(raw.lines.size(), 1u);
  EXPECT_TRUE(raw.lines[0].ends_with(" after\n"));
}

// Without a sink the lines go to standard error; writers on several threads never mix
// within a line.
TEST(Log, ConcurrentWritersToStandardErrorNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 50;
  testing::internal::CaptureStderr();
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t] {
        const std::string body(2000, static_cast<char>('a' + t));
        for (int i = 0; i < kLinesEach; ++i) Log("%d %s", t, body);
      });
    }
  }
  const std::string out = testing::internal::GetCapturedStderr();

  std::map<int, int> per_thread;
  std::istringstream in(out);
  std::string line;
  int total = 0;
  while (std::getline(in, line)) {
    ++total;
    auto m = mv::test::ReMatch(line += '\n', kLine);
    ASSERT_TRUE(m) << line.substr(0, 80);
    const std::string text = (*m)[2];
    const int t = text[0] - '0';
    ASSERT_EQ(text, std::to_string(t) + " " + std::string(2000, static_cast<char>('a' + t)));
    ++per_thread[t];
  }
  EXPECT_EQ(total, kThreads * kLinesEach);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(per_thread[t], kLinesEach) << t;
}

}  // namespace
}  // namespace mv
