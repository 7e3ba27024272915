// Bspatch: patches made by the real bsdiff program turn the old file into the new one, and
// no hostile patch gets further than an error.
#include "updater/bspatch.hpp"

#include "platform/run_program.hpp"
#include "support/temp_dir.hpp"
#include "update_fixture.hpp"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace mvtest {
namespace {

using mv::update::Bspatch;

std::string RandomBytes(std::mt19937& rng, std::size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// What a program's next build looks like to a patch: mostly the old bytes, with changed
// bytes, insertions, deletions and blocks moved around.
std::string Edit(std::mt19937& rng, std::string s) {
  for (int i = 0; i < 40; ++i) s[rng() % s.size()] = static_cast<char>(rng());
  s.insert(rng() % s.size(), RandomBytes(rng, 3000));
  s.erase(rng() % (s.size() / 2), 2000);
  const std::string moved = s.substr(s.size() / 3, 5000);
  s.erase(s.size() / 3, 5000);
  s.insert(s.size() / 8, moved);
  return s + RandomBytes(rng, 777);
}

std::string MakeRealPatch(const std::string& old, const std::string& now) {
  TempDir dir;
  WriteFile(dir.path / "old", old);
  WriteFile(dir.path / "new", now);
  auto run = mv::platform::RunProgram(
      {"bsdiff", (dir.path / "old").string(), (dir.path / "new").string(),
       (dir.path / "patch").string()});
  if (!run || run->exitStatus != 0) {
    throw std::runtime_error("bsdiff failed: " + (run ? run->output : run.error().message));
  }
  return ReadFile(dir.path / "patch");
}

std::string Bz2(std::string_view data) {
  // bzip2's documented worst case: 1% larger plus 600 bytes.
  std::string out(data.size() + data.size() / 100 + 600, '\0');
  auto len = static_cast<unsigned>(out.size());
  if (BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()),
                               static_cast<unsigned>(data.size()), 9, 0, 0) != BZ_OK) {
    throw std::runtime_error("bzip2 compression failed");
  }
  out.resize(len);
  return out;
}

// bsdiff's 8-byte sign-magnitude integer.
std::string Int(std::int64_t v) {
  std::uint64_t m = v < 0 ? -static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  if (v < 0) m |= std::uint64_t{1} << 63;
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(m >> (8 * i));
  return s;
}

struct Triple {
  std::int64_t add, copy, seek;
};

std::string MakePatch(const std::vector<Triple>& triples, std::string_view diff,
                      std::string_view extra, std::int64_t newSize) {
  std::string ctrl;
  for (const auto& t : triples) ctrl += Int(t.add) + Int(t.copy) + Int(t.seek);
  const std::string c = Bz2(ctrl), d = Bz2(diff), e = Bz2(extra);
  return "BSDIFF40" + Int(static_cast<std::int64_t>(c.size())) +
         Int(static_cast<std::int64_t>(d.size())) + Int(newSize) + c + d + e;
}

TEST(Bspatch, AppliesPatchesMadeByBsdiff) {
  std::mt19937 rng(20240611);
  const std::string base = RandomBytes(rng, 120000);
  struct Case {
    const char* name;
    std::string old, now;
  } cases[] = {
      {"a next build", base, Edit(rng, base)},
      {"unrelated files", base.substr(0, 30000), RandomBytes(rng, 40000)},
      {"identical files", base, base},
      // bsdiff refuses empty files; one byte is as little as it takes.
      {"one-byte new file", base.substr(0, 5000), "z"},
      {"one-byte old file", "z", base.substr(0, 5000)},
      // Text-like content gives long matches at many offsets, and negative seeks.
      {"repetitive content",
       std::string(20000, 'a') + base.substr(0, 100) + std::string(20000, 'b'),
       std::string(20000, 'b') + std::string(15000, 'a') + base.substr(50, 100)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string patch = MakeRealPatch(c.old, c.now);
    auto got = Bspatch(c.old, patch);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_TRUE(*got == c.now) << "sizes " << got->size() << " and " << c.now.size();
  }
}

TEST(Bspatch, AddsDiffBytesModulo256AndSeeksBothWays) {
  // "bcd" is "abc" plus one each; 0xff wraps "f" to "e"; a seek back re-reads the start.
  const std::string old = "abcdef";
  const std::string patch = MakePatch({{3, 2, 1}, {2, 0, -6}, {1, 0, 0}},
                                      std::string("\x01\x01\x01\x00\xff\x02", 6), "XY", 8);
  auto got = Bspatch(old, patch);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "bcdXYeec");

  // An empty new file: no triples at all, and empty blocks.
  auto empty = Bspatch(old, MakePatch({}, "", "", 0));
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(*empty, "");
}

TEST(Bspatch, RefusesHostilePatches) {
  std::mt19937 rng(7);
  const std::string old = RandomBytes(rng, 20000);
  const std::string good = MakeRealPatch(old, Edit(rng, old));
  const auto header = [&](int field, std::int64_t v) {
    return good.substr(0, 8 * field) + Int(v) + good.substr(8 * field + 8);
  };
  const auto ctrlLen = static_cast<std::int64_t>(good.size()) - 32;  // the whole body
  const std::string small = "abcdef";
  struct Case {
    const char* name;
    std::string old, patch, error;
  } cases[] = {
      {"empty", old, "", "not a BSDIFF40 patch"},
      {"short header", old, good.substr(0, 31), "not a BSDIFF40 patch"},
      {"bad magic", old, "BSDIFF41" + good.substr(8), "not a BSDIFF40 patch"},
      {"negative control length", old, header(1, -1), "negative length in the header"},
      {"negative diff length", old, header(2, -5), "negative length in the header"},
      {"negative new size", old, header(3, -1), "negative length in the header"},
      {"control block past the end", old, header(1, ctrlLen + 1), "past the end of the patch"},
      {"diff block past the end", old, header(2, ctrlLen), "past the end of the patch"},
      {"lengths that overflow a sum", old, header(2, INT64_MAX), "past the end of the patch"},
      {"new size above the bound", old,
       header(3, static_cast<std::int64_t>(mv::update::kBspatchMaxNewSize) + 1), "too large"},
      {"new size larger than the blocks", old,
       header(3, static_cast<std::int64_t>(Edit(rng, old).size()) * 2), "ends early"},
      {"new size smaller than the blocks", old, header(3, 100), "past the new size"},
      {"truncated extra block", old, good.substr(0, good.size() - 10), "extra block"},
      {"bytes after the extra block", old, good + "junk", "bytes after the extra block"},
      {"damaged control block", old, good.substr(0, 60) + "\xff\xff\xff" + good.substr(63),
       "control block"},
      {"control block not bzip2", old, good.substr(0, 32) + std::string(ctrlLen, 'x'),
       "damaged bzip2 data in the control block"},
      // Control triples written by hand.
      {"negative add length", small, MakePatch({{-1, 0, 0}}, "", "", 1), "negative length"},
      {"negative copy length", small, MakePatch({{0, -1, 0}}, "", "", 1), "negative length"},
      {"add past the new size", small, MakePatch({{INT64_MAX, 0, 0}}, "", "", 4),
       "past the new size"},
      {"copy past the new size", small, MakePatch({{1, INT64_MAX, 0}}, "x", "", 4),
       "past the new size"},
      {"add past the old file", small, MakePatch({{7, 0, 0}}, std::string(7, 0), "", 7),
       "past the end of the old file"},
      {"seek before the old file", small, MakePatch({{2, 0, -3}, {1, 0, 0}}, "xyz", "", 3),
       "seek outside the old file"},
      {"seek past the old file", small, MakePatch({{0, 1, 7}, {1, 0, 0}}, "x", "y", 2),
       "seek outside the old file"},
      {"largest seek back", small, MakePatch({{0, 1, -INT64_MAX}}, "", "y", 2),
       "seek outside the old file"},
      {"largest seek forward", small, MakePatch({{0, 1, INT64_MAX}}, "", "y", 2),
       "seek outside the old file"},
      {"triples that go nowhere", small, MakePatch(std::vector<Triple>(1000, {0, 0, 0}), "", "", 3),
       "makes no progress"},
      {"control block runs out", small, MakePatch({{1, 0, 0}}, "x", "", 2),
       "control block ends early"},
      {"diff block runs out", small, MakePatch({{3, 0, 0}}, "x", "", 3), "diff block ends early"},
      {"extra block runs out", small, MakePatch({{0, 3, 0}}, "", "x", 3),
       "extra block ends early"},
      {"unused triple", small, MakePatch({{1, 0, 0}, {1, 0, 0}}, "xy", "", 1),
       "control block holds data"},
      {"unused diff bytes", small, MakePatch({{1, 0, 0}}, "xy", "", 1), "diff block holds data"},
      {"unused extra bytes", small, MakePatch({{0, 1, 0}}, "", "xy", 1), "extra block holds data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Bspatch(c.old, c.patch);
    ASSERT_FALSE(got) << "applied, giving " << got->size() << " bytes";
    EXPECT_TRUE(got.error().message.starts_with("corrupt patch: ")) << got.error().message;
    EXPECT_NE(got.error().message.find(c.error), std::string::npos) << got.error().message;
  }
}

}  // namespace
}  // namespace mvtest
