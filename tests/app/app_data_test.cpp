// The app-data file: its exact form, how damaged files open, and that a save never leaves a
// broken or half-written file behind (failed writes, a process killed while saving).
#include "app/app_data.hpp"
#include "base/log.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using mv::AppData;
using mv::StringMap;

using mvtest::TempDir;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}

unsigned Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

std::unique_ptr<AppData> Open(const fs::path& p) {
  auto store = mv::OpenAppDataFile(p.string());
  EXPECT_TRUE(store.has_value()) << store.error().message;
  return store ? std::move(*store) : nullptr;
}

int CountEntries(const fs::path& dir) {
  return static_cast<int>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(AppData, NewFileIsCreatedOwnerOnlyAndEmpty) {
  TempDir dir;
  const fs::path file = dir.path / ".moravel2.conf";
  mv::LogCapture log;
  auto store = Open(file);
  ASSERT_TRUE(store);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(ReadFile(file), "");
  EXPECT_FALSE(store->Get("locale"));
  EXPECT_TRUE(log.lines().empty());  // an empty file opens silently
}

TEST(AppData, FileFormIsCompactSortedEscapedWithOneLineFeed) {
  TempDir dir;
  const fs::path file = dir.path / "store.conf";
  auto store = Open(file);
  ASSERT_TRUE(store);
  store->Put("zeta", "last");
  store->Put("Alpha", "a<b>&c \"q\" \\ é");
  store->Put("device", R"({"DeviceId":"d1","RegTime":5})");
  EXPECT_EQ(ReadFile(file),
            "{\"Alpha\":\"a\\u003cb\\u003e\\u0026c \\\"q\\\" \\\\ é\","
            "\"device\":\"{\\\"DeviceId\\\":\\\"d1\\\",\\\"RegTime\\\":5}\","
            "\"zeta\":\"last\"}\n");
  EXPECT_EQ(Mode(file), 0600u);

  // A shorter map after a longer one leaves exactly the new text.
  store->Del("device");
  store->Del("zeta");
  EXPECT_EQ(ReadFile(file), "{\"Alpha\":\"a\\u003cb\\u003e\\u0026c \\\"q\\\" \\\\ é\"}\n");
  const std::string before = ReadFile(file);
  store->Del("absent");
  EXPECT_EQ(ReadFile(file), before);
  store->Clean();
  EXPECT_EQ(ReadFile(file), "{}\n");
  EXPECT_EQ(Mode(file), 0600u);

  // What was written reads back the same.
  store->Put("k", "v<&>");
  auto again = Open(file);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Get("k"), "v<&>");
}

TEST(AppData, DamagedFilesOpenWithWhatDecodes) {
  struct Case {
    const char* content;
    StringMap want;
    bool logged;
  } cases[] = {
      {"", {}, false},
      {"  \n", {}, false},
      {"{\"a\":\"1\",\"b\":\"2\"}\n{\"c\":\"3\"} trailing garbage", {{"a", "1"}, {"b", "2"}}, false},
      {"{\"a\":\"1\",\"n\":2,\"o\":{\"x\":\"y\"},\"c\":\"3\"}", {{"a", "1"}, {"c", "3"}}, true},
      {"{\"a\":\"1\",\"b\":", {}, true},
      {"not json at all", {}, true},
      {"[\"a\",\"b\"]", {}, true},
      {"null", {}, false},
  };
  for (const auto& tc : cases) {
    TempDir dir;
    const fs::path file = dir.path / "store.conf";
    WriteFile(file, tc.content);
    mv::LogCapture log;
    auto store = Open(file);
    ASSERT_TRUE(store) << tc.content;
    for (const auto& [k, v] : tc.want) EXPECT_EQ(store->Get(k), v) << tc.content;
    for (const char* k : {"b", "c", "n", "o", "x"}) {
      if (!tc.want.contains(k)) {
        EXPECT_FALSE(store->Get(k)) << tc.content << " key " << k;
      }
    }
    bool decodeLogged = false;
    for (auto& l : log.lines()) decodeLogged |= l.starts_with("decode appdata error: ");
    EXPECT_EQ(decodeLogged, tc.logged) << tc.content;

    // The next change rewrites the file whole, in the proper form.
    store->Put("new", "x");
    auto reread = mv::DecodeJson<StringMap>(ReadFile(file));
    ASSERT_TRUE(reread.has_value()) << tc.content;
    StringMap want = tc.want;
    want["new"] = "x";
    EXPECT_EQ(*reread, want) << tc.content;
  }
}

TEST(AppData, OpeningFailsWhenTheFileCannotBeCreated) {
  TempDir dir;
  auto store = mv::OpenAppDataFile((dir.path / "missing-dir" / "store.conf").string());
  ASSERT_FALSE(store.has_value());
  EXPECT_NE(store.error().message.find("store.conf"), std::string::npos) << store.error().message;
}

// A file size limit makes the write fail part-way, as a full disk would.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int);
};

TEST(AppData, AFailedSaveKeepsTheOldFileAndLogsOnce) {
  TempDir dir;
  const fs::path file = dir.path / "store.conf";
  auto store = Open(file);
  ASSERT_TRUE(store);
  store->Put("device", "kept");
  const std::string good = ReadFile(file);
  {
    mv::LogCapture log;
    FileSizeLimit limit(good.size() + 10);
    store->Put("user", std::string(4096, 'u'));
    store->Del("device");
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);  // one line per failed save
    for (auto& l : lines) EXPECT_TRUE(l.starts_with("save appdata error: ")) << l;
  }
  EXPECT_EQ(ReadFile(file), good);
  EXPECT_EQ(CountEntries(dir.path), 1);  // no temporary file left behind
  // The map kept the changes, and the next save that works writes them all.
  EXPECT_EQ(store->Get("user"), std::string(4096, 'u'));
  EXPECT_FALSE(store->Get("device"));
  store->Put("locale", "en_US");
  EXPECT_EQ(ReadFile(file),
            mv::EncodeAppData({{"locale", "en_US"}, {"user", std::string(4096, 'u')}}));
}

TEST(AppData, AFailedSaveIntoAVanishedDirectoryIsLoggedAndRecovers) {
  TempDir dir;
  const fs::path sub = dir.path / "home";
  fs::create_directory(sub);
  auto store = Open(sub / "store.conf");
  ASSERT_TRUE(store);
  fs::remove_all(sub);
  {
    mv::LogCapture log;
    store->Put("a", "1");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("save appdata error: open ")) << log.lines()[0];
  }
  fs::create_directory(sub);
  store->Put("b", "2");
  EXPECT_EQ(ReadFile(sub / "store.conf"), "{\"a\":\"1\",\"b\":\"2\"}\n");
  EXPECT_EQ(Mode(sub / "store.conf"), 0600u);
}

// A process killed at any moment while saving leaves a file that decodes to one of the states
// it saved, never a truncated or empty one.
TEST(AppData, KillingTheProcessWhileSavingNeverBreaksTheFile) {
  TempDir dir;
  const fs::path file = dir.path / "store.conf";
  {
    auto store = Open(file);
    ASSERT_TRUE(store);
    store->Put("uuid", "0A1B2C3D-0000-0000-0000-000000000000");
  }
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delayUs(0, 4000);
  for (int round = 0; round < 40; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto opened = mv::OpenAppDataFile(file.string());
      if (!opened) _exit(3);
      auto& store = **opened;
      // Sizes that go up and down, so that a half-written or truncated file would show.
      for (int i = 0;; ++i) store.Put("list", std::string(static_cast<std::size_t>(i % 7) * 3000, 'p'));
    }
    usleep(static_cast<useconds_t>(500 + delayUs(rng)));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "saver ended by itself with " << status;

    const std::string content = ReadFile(file);
    auto decoded = mv::DecodeJson<StringMap>(content);
    ASSERT_TRUE(decoded.has_value()) << "round " << round << ": " << content.substr(0, 80);
    EXPECT_EQ(content, mv::EncodeAppData(*decoded));
    EXPECT_EQ((*decoded)["uuid"], "0A1B2C3D-0000-0000-0000-000000000000") << "round " << round;
    EXPECT_EQ(Mode(file), 0600u);
  }
}

}  // namespace
