// Starting a program that goes on by itself (the browser opener).
#include "platform/run_program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace mv::platform {
namespace {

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
