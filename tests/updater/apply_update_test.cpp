// Apply: a verified update replaces the executable; anything unverified changes nothing.
#include "updater/apply_update.hpp"

#include "platform/run_program.hpp"
#include "support/temp_dir.hpp"
#include "update_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <random>

namespace mvtest {
namespace {

namespace fs = std::filesystem;
using mv::update::Apply;
using mv::update::ApplyOptions;

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

mode_t Mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(Apply, ReplacesTheExecutableKeepingItsMode) {
  TempDir dir;
  const fs::path app = dir.path / "app";
  WriteFile(app, "old build");
  ::chmod(app.c_str(), 0751);
  // Left by an attempt that died midway and by an update whose old file could not be deleted.
  WriteFile(dir.path / ".app.new", "half-written");
  WriteFile(dir.path / ".app.old", "older build");

  auto applied = Apply("new build", ValidOptions(app, "new build"));
  ASSERT_TRUE(applied) << applied.error().err.message;
  EXPECT_EQ(ReadDir(dir.path), (DirContent{{"app", "new build"}}));
  EXPECT_EQ(Mode(app), 0751u);
}

TEST(Apply, PatchesTheExecutable) {
  TempDir dir;
  std::mt19937 rng(99);
  std::string old(60000, '\0');
  for (char& c : old) c = static_cast<char>(rng());
  std::string next = old;
  next.replace(1000, 500, "the new code");
  next += "and a new section";
  WriteFile(dir.path / "old", old);
  WriteFile(dir.path / "next", next);
  auto run = mv::platform::RunProgram({"bsdiff", (dir.path / "old").string(),
                                       (dir.path / "next").string(),
                                       (dir.path / "patch").string()});
  ASSERT_TRUE(run && run->exitStatus == 0);
  const std::string patch = ReadFile(dir.path / "patch");

  auto opt = ValidOptions(dir.path / "old", next);
  opt.Bsdiff = true;
  auto applied = Apply(patch, opt);
  ASSERT_TRUE(applied) << applied.error().err.message;
  EXPECT_TRUE(ReadFile(dir.path / "old") == next);
}

TEST(Apply, ReplacesTheRealFileBehindALink) {
  TempDir dir;
  fs::create_directory(dir.path / "bin");
  fs::create_directory(dir.path / "opt");
  WriteFile(dir.path / "opt" / "app", "old build");
  fs::create_symlink("../opt/app", dir.path / "bin" / "app");

  auto applied = Apply("new build", ValidOptions(dir.path / "bin" / "app", "new build"));
  ASSERT_TRUE(applied) << applied.error().err.message;
  // The link stays a link, and the swap's files came and went beside the real file.
  EXPECT_EQ(ReadDir(dir.path / "bin"), (DirContent{{"app", "-> ../opt/app"}}));
  EXPECT_EQ(ReadDir(dir.path / "opt"), (DirContent{{"app", "new build"}}));
}

TEST(Apply, RefusesWhatDoesNotVerifyAndChangesNothing) {
  TempDir dir;
  const fs::path app = dir.path / "app";
  WriteFile(app, "old build");
  const std::string file = "new build";
  const auto valid = ValidOptions(app, file);
  const auto other = UpdateSigner::Generate();
  const auto with = [&](auto change) {
    ApplyOptions opt = valid;
    change(opt);
    return opt;
  };
  const std::string wrongChecksum =
      "Updated file has wrong checksum. Expected: " + Hex(Sha256("other")) +
      ", got: " + Hex(Sha256(file));
  struct Case {
    const char* name;
    std::string download;
    ApplyOptions opt;
    std::string error;  // the message, or its start
  } cases[] = {
      {"wrong checksum", file, with([&](auto& o) { o.Checksum = Sha256("other"); }), wrongChecksum},
      {"a download that is not the file", "<html>404</html>", valid,
       "Updated file has wrong checksum. Expected: " + Hex(Sha256(file))},
      {"signature of another file", file,
       with([&](auto& o) { o.Signature = UpdateSigner::Get().Sign("x"); }),
       "update signature does not verify"},
      {"signature by another key", file, with([&](auto& o) { o.Signature = other.Sign(file); }),
       "update signature does not verify"},
      {"key other than the signer's", file, with([&](auto& o) { o.PublicKey = other.PublicKey(); }),
       "update signature does not verify"},
      {"truncated signature", file, with([&](auto& o) { o.Signature.pop_back(); }),
       "update signature does not verify"},
      {"empty signature", file, with([](auto& o) { o.Signature.clear(); }),
       "update has no signature"},
      {"empty checksum", file, with([](auto& o) { o.Checksum.clear(); }), "update has no checksum"},
      {"no key", file, with([](auto& o) { o.PublicKey.reset(); }), "no public key"},
      {"patch that is not one", file, with([](auto& o) { o.Bsdiff = true; }), "corrupt patch: "},
      {"missing target", file, with([&](auto& o) { o.TargetPath = dir.path / "gone"; }),
       "update target "},
      {"target that is a directory", file, with([&](auto& o) { o.TargetPath = dir.path; }),
       "update target "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto applied = Apply(c.download, c.opt);
    ASSERT_FALSE(applied);
    EXPECT_TRUE(applied.error().err.message.starts_with(c.error)) << applied.error().err.message;
    EXPECT_FALSE(applied.error().rollback);
    EXPECT_EQ(ReadDir(dir.path), (DirContent{{"app", "old build"}}));
  }
}

}  // namespace
}  // namespace mvtest
