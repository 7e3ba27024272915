// Apply when the file swap itself fails midway: the old executable comes back, a failed
// way back is reported, and an old file that cannot be removed does not fail the update.
#include "updater/apply_update.hpp"

#include "fs_faults.hpp"
#include "support/temp_dir.hpp"
#include "update_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

namespace mvtest {
namespace {

namespace fs = std::filesystem;

std::string Name(const std::string& path) { return fs::path(path).filename().string(); }

TEST(ApplySwapFaults, RollsBackOrReportsWhatIsLeft) {
  // Renames into the target's name fail, as when something holds or takes that name.
  const FsFault renameInFails = [](const FsCall& c) {
    return c.rename && Name(c.to) == "app" ? EACCES : 0;
  };
  const FsFault installFails = [](const FsCall& c) {
    return c.rename && Name(c.path) == ".app.new" ? EACCES : 0;
  };
  const FsFault moveAsideFails = [](const FsCall& c) {
    return c.rename && Name(c.path) == "app" ? EACCES : 0;
  };
  // An existing old executable cannot be removed, as on a system that keeps a running
  // program's file.
  const FsFault oldStays = [](const FsCall& c) {
    return !c.rename && Name(c.path) == ".app.old" && fs::exists(c.path) ? EBUSY : 0;
  };
  struct Case {
    const char* name;
    FsFault fault;
    bool staleOld;        // an .old from an earlier update is there at the start
    std::string outcome;  // "ok", or the error and the rollback's error; {d} is the folder
    DirContent after;
  } cases[] = {
      {"new file cannot take the name: the old one goes back", installFails, false,
       "error: rename {d}/.app.new {d}/app: Permission denied", {{"app", "old build"}}},
      {"neither file can take the name", renameInFails, false,
       "error: rename {d}/.app.new {d}/app: Permission denied\n"
       "rollback: rename {d}/.app.old {d}/app: Permission denied",
       {{".app.old", "old build"}}},
      {"old file cannot be moved aside", moveAsideFails, false,
       "error: rename {d}/app {d}/.app.old: Permission denied", {{"app", "old build"}}},
      {"earlier old file cannot be removed", oldStays, true,
       "error: remove {d}/.app.old: Device or resource busy",
       {{"app", "old build"}, {".app.old", "older build"}}},
      {"old file cannot be removed after the swap", oldStays, false, "ok",
       {{"app", "new build"}, {".app.old", "old build"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path app = dir.path / "app";
    WriteFile(app, "old build");
    ::chmod(app.c_str(), 0750);
    if (c.staleOld) WriteFile(dir.path / ".app.old", "older build");
    const auto opt = ValidOptions(app, "new build");

    const FaultRun run = RunWithFsFaults(
        [&] {
          auto applied = mv::update::Apply("new build", opt);
          if (applied) return std::string("ok");
          std::string text = "error: " + applied.error().err.message;
          if (const auto& back = applied.error().rollback) text += "\nrollback: " + back->message;
          return text;
        },
        c.fault);
    if (run.outcome == FaultRun::unsupported) GTEST_SKIP() << run.text;
    ASSERT_EQ(run.outcome, FaultRun::done) << run.text;
    std::string outcome = c.outcome;
    for (std::size_t at; (at = outcome.find("{d}")) != std::string::npos;) {
      outcome.replace(at, 3, fs::canonical(dir.path).string());
    }
    EXPECT_EQ(run.text, outcome);
    EXPECT_EQ(ReadDir(dir.path), c.after);
    if (fs::exists(app)) {
      struct stat st {};
      ::stat(app.c_str(), &st);
      EXPECT_EQ(st.st_mode & 07777, 0750u);
    }
  }
}

}  // namespace
}  // namespace mvtest
