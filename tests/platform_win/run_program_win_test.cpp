// Arguments reach a program started by platform::RunProgram exactly as given, through the
// command line's quoting, and its exit status and output come back.
#include "platform/run_program.hpp"
#include "base/printf.hpp"
#include "platform/executable_path.hpp"
#include "platform/text_win.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace mv::platform {
namespace {

using namespace std::chrono_literals;

// print_args.exe sits beside the test program (tests/windows.cmake).
std::string PrintArgs() {
  auto self = ExecutablePath();
  EXPECT_TRUE(self);
  return (self->parent_path() / "print_args.exe").string();
}

TEST(RunProgramWin, ArgumentsArriveAsGiven) {
  const std::vector<std::string> cases[] = {
      {"plain"},
      {"two words", ""},
      {"quote\"inside", "\"", "\"\""},
      {"back\\slash", "trailing\\", "trailing two\\\\", "before quote\\\"x"},
      {"tab\there", "%PATH%", "a&b|c>d"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv{PrintArgs()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = RunProgram(argv);
    ASSERT_TRUE(r) << r.error().message;
    std::string want;
    for (const auto& a : args) want += "[" + a + "]\n";
    // The program writes text: its runtime turns each line feed into CR LF.
    std::string got;
    for (char c : r->output) {
      if (c != '\r') got += c;
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(r->exitStatus, static_cast<int>(args.size()));
  }
}

std::string ChildProbe() {
  auto self = ExecutablePath();
  EXPECT_TRUE(self);
  return (self->parent_path() / "child_probe.exe").string();
}

// An inheritable handle of this process, such as a socket: a started program does not get
// it. The probe resets the event at that handle's number, which it would have had under
// inheritance, so the event stays set here only when it had not.
TEST(RunProgramWin, AProgramGetsOnlyItsStandardHandles) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle event(CreateEventW(&inherit, TRUE, TRUE, nullptr));
  ASSERT_TRUE(event.valid());
  const std::string number = std::to_string(reinterpret_cast<UINT_PTR>(event.get()));
  const std::string doneName = "mvtest-probe-done-" + std::to_string(GetCurrentProcessId());
  Handle done(CreateEventA(nullptr, TRUE, FALSE, doneName.c_str()));
  ASSERT_TRUE(done.valid());

  auto r = RunProgram({ChildProbe(), "reset", number, doneName});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->exitStatus, 0) << r->output;
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0) << "RunProgram passed the handle on";

  ResetEvent(done.get());
  ASSERT_TRUE(StartProgram({ChildProbe(), "reset", number, doneName}));
  ASSERT_EQ(WaitForSingleObject(done.get(), 30000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0) << "StartProgram passed the handle on";
}

int CountFiles(const std::filesystem::path& dir, std::string_view prefix) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) n += e.path().filename().string().starts_with(prefix);
  return n;
}

// The program and the one it started are killed at the limit. A limit that came before both
// had started proves nothing: the run is tried again with a longer one.
TEST(RunProgramWin, ARunStillGoingAtItsLimitIsKilledWithWhatItStarted) {
  for (auto limit = std::chrono::milliseconds(100); limit <= 60s; limit *= 4) {
    mvtest::TempDir dir;
    auto r = RunProgram({ChildProbe(), "hang", dir.path.string(), "tree"}, limit);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().IsTimeout());
    EXPECT_EQ(r.error().message, ChildProbe() + " did not end within " + DurationString(limit) + ": killed");
    if (CountFiles(dir.path, "started-") < 2) continue;
    // Each one's file goes with its last handle, when the process ends.
    for (int i = 0; i < 1000 && CountFiles(dir.path, "alive-") > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(CountFiles(dir.path, "alive-"), 0);
    return;
  }
  FAIL() << "the programs did not start within a minute";
}

TEST(RunProgramWin, AMissingProgramFailsToStart) {
  auto r = RunProgram({"C:\\no\\such\\program.exe"});
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace mv::platform
