// Arguments reach a program started by platform::RunProgram exactly as given, through the
// command line's quoting, and its exit status and output come back.
#include "platform/run_program.hpp"
#include "platform/executable_path.hpp"

#include <gtest/gtest.h>

namespace mv::platform {
namespace {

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

TEST(RunProgramWin, AMissingProgramFailsToStart) {
  auto r = RunProgram({"C:\\no\\such\\program.exe"});
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace mv::platform
