// Running a program to its end, and starting one that goes on by itself (the browser
// opener): what the program is given, and the limit of a run.
#include "platform/run_program.hpp"
#include "base/printf.hpp"
#include "support/proc.hpp"
#include "support/temp_dir.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

namespace mv::platform {
namespace {

using namespace std::chrono_literals;

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool WaitForFile(const std::filesystem::path& p) {
  for (int i = 0; i < 3000 && !std::filesystem::exists(p); ++i) std::this_thread::sleep_for(10ms);
  return std::filesystem::exists(p);
}

// Descriptors without close-on-exec: what this process may have inherited, or what another
// thread opened a moment before a program was started. None of them reaches the program.
TEST(Programs, GetTheirStandardStreamsAndNothingElse) {
  const int file = ::open("/dev/null", O_RDONLY);
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(file, 3);
  ASSERT_GE(sock, 3);

  auto ran = RunProgram({MV_FD_REPORT_BIN, "-"});
  ASSERT_TRUE(ran) << ran.error().message;
  auto fds = mvtest::ParseFdRecord(ran->output);
  EXPECT_EQ(fds.size(), 3u) << ran->output;
  EXPECT_EQ(fds[0], "/dev/null");
  EXPECT_EQ(fds[1].rfind("pipe:", 0), 0u) << fds[1];
  EXPECT_EQ(fds[2], fds[1]);

  mvtest::TempDir dir;
  const auto record = dir.path / "fds";
  ASSERT_TRUE(StartProgram({MV_FD_REPORT_BIN, record.string()}));
  ASSERT_TRUE(WaitForFile(record));
  fds = mvtest::ParseFdRecord(ReadFile(record));
  EXPECT_EQ(fds, (std::map<int, std::string>{{0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}}))
      << ReadFile(record);
  ::close(file);
  ::close(sock);
}

// The pids a script wrote to `file`, once it has written them all.
std::vector<int> Pids(const std::filesystem::path& file, std::size_t count) {
  std::istringstream in(ReadFile(file));
  std::vector<int> pids;
  for (int pid; in >> pid;) pids.push_back(pid);
  return pids.size() == count ? pids : std::vector<int>{};
}

// Whatever keeps a run from ending, it ends at its limit, and the program and what it
// started are gone. A limit that came before the script had written down its processes
// proves nothing: the run is tried again with a longer one.
TEST(RunProgram, ARunStillGoingAtItsLimitIsKilledWithWhatItStarted) {
  struct Case {
    const char* name;
    const char* script;  // $1: the file it writes its processes' numbers to
    std::size_t processes;
  } cases[] = {
      {"hangs", "echo $$ > \"$1\"; exec sleep 300", 1},
      {"waits for its child", "sleep 300 & echo $$ $! > \"$1\"; wait", 2},
      {"left a child holding its output", "sleep 300 & echo $$ $! > \"$1\"", 2},
      {"closed its output", "echo $$ > \"$1\"; exec sleep 300 >/dev/null 2>&1", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mvtest::TempDir dir;
    const auto file = dir.path / "pids";
    std::vector<int> pids;
    for (auto limit = std::chrono::milliseconds(100); pids.empty() && limit <= 60s; limit *= 4) {
      std::filesystem::remove(file);
      auto ran = RunProgram({"sh", "-c", c.script, "sh", file.string()}, limit);
      ASSERT_FALSE(ran);
      EXPECT_TRUE(ran.error().IsTimeout());
      EXPECT_EQ(ran.error().message, "sh did not end within " + DurationString(limit) + ": killed");
      pids = Pids(file, c.processes);
    }
    ASSERT_FALSE(pids.empty());
    for (int pid : pids) EXPECT_TRUE(mvtest::WaitEnded(pid, 10s)) << pid;
  }
}

TEST(StartProgram, RunsTheArgumentVectorAsGivenAndLeavesNothingToReap) {
  mvtest::TempDir dir;
  // Characters a shell would act on reach the program unchanged.
  const auto target = dir.path / "a b;$(echo x)&";
  ASSERT_TRUE(StartProgram({"touch", target.string()}));
  // The program runs on its own: wait for its effect, not for it.
  for (int i = 0; i < 1000 && !std::filesystem::exists(target); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(std::filesystem::exists(target));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1);
  // No child of this process is left behind, running or ended.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(StartProgram, AProgramThatCannotStartIsAnError) {
  auto r = StartProgram({"no-such-program-here"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("no-such-program-here"), std::string::npos);
  mvtest::TempDir dir;
  auto notExecutable = dir.path / "plain";
  std::filesystem::create_directories(notExecutable.parent_path());
  { std::ofstream(notExecutable) << "not a program"; }
  std::filesystem::permissions(notExecutable, std::filesystem::perms::owner_all);
  EXPECT_FALSE(StartProgram({notExecutable.string()}));  // execve refuses it: reported here
}

}  // namespace
}  // namespace mv::platform
