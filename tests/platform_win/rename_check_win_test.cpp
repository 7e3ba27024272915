// CheckRenamable on Windows, under Wine: it must pass the running program, which an update
// renames aside (a refusal there would turn updates off everywhere), and refuse a file whose
// open handle does not share deletion, which a rename would fail on too.
#include "platform/executable_path.hpp"
#include "platform/rename_check.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>

namespace mv::platform {
namespace {

TEST(RenameCheckWin, PassesTheRunningProgramAndRefusesAFileHeldWithoutSharedDeletion) {
  auto self = ExecutablePath();
  ASSERT_TRUE(self) << self.error().message;
  auto running = CheckRenamable(*self);
  EXPECT_TRUE(running) << running.error().message;

  mvtest::TempDir dir;
  const auto file = dir.path / "moravel.exe";
  std::ofstream(file, std::ios::binary) << "build";
  EXPECT_TRUE(CheckRenamable(file));
  HANDLE held = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  auto refused = CheckRenamable(file);
  std::error_code ec;
  std::filesystem::rename(file, dir.path / ".moravel.exe.old", ec);
  CloseHandle(held);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("rename " + file.string() + ": ")) << refused.error().message;
  EXPECT_TRUE(ec) << "the rename itself went through";
}

}  // namespace
}  // namespace mv::platform
