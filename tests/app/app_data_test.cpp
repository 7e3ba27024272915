// The app-data file: its exact form, how damaged files open, that a save never leaves a
// broken or half-written file behind (failed writes, a process killed while saving), and that
// saves run behind the changes without holding them up or changing their order.
#include "app/app_data.hpp"
#include "base/log.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using mv::AppData;
using mv::StringMap;

using mvtest::TempDir;
using namespace std::chrono_literals;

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

std::unique_ptr<AppData> Open(const fs::path& p, mv::AppDataWriteFn write = {}) {
  auto store = mv::OpenAppDataFile(p.string(), std::move(write));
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
  store->Flush();
  EXPECT_EQ(ReadFile(file),
            "{\"Alpha\":\"a\\u003cb\\u003e\\u0026c \\\"q\\\" \\\\ é\","
            "\"device\":\"{\\\"DeviceId\\\":\\\"d1\\\",\\\"RegTime\\\":5}\","
            "\"zeta\":\"last\"}\n");
  EXPECT_EQ(Mode(file), 0600u);

  // A shorter map after a longer one leaves exactly the new text.
  store->Del("device");
  store->Del("zeta");
  store->Flush();
  EXPECT_EQ(ReadFile(file), "{\"Alpha\":\"a\\u003cb\\u003e\\u0026c \\\"q\\\" \\\\ é\"}\n");
  const std::string before = ReadFile(file);
  store->Del("absent");
  store->Flush();
  EXPECT_EQ(ReadFile(file), before);
  store->Clean();
  store->Flush();
  EXPECT_EQ(ReadFile(file), "{}\n");
  EXPECT_EQ(Mode(file), 0600u);

  // What was written reads back the same; closing the store waits for its last save.
  store->Put("k", "v<&>");
  store.reset();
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
    store->Flush();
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
  store->Flush();
  const std::string good = ReadFile(file);
  {
    mv::LogCapture log;
    FileSizeLimit limit(good.size() + 10);
    store->Put("user", std::string(4096, 'u'));
    store->Flush();
    store->Del("device");
    store->Flush();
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
  store->Flush();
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
    store->Flush();
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("save appdata error: open ")) << log.lines()[0];
  }
  fs::create_directory(sub);
  store->Put("b", "2");
  store->Flush();
  EXPECT_EQ(ReadFile(sub / "store.conf"), "{\"a\":\"1\",\"b\":\"2\"}\n");
  EXPECT_EQ(Mode(sub / "store.conf"), 0600u);
}

// Stands in for the disk: records every content it is asked to write, in order, and while
// held keeps the save it is in waiting, as a stalled disk would.
class WatchedWriter {
 public:
  mv::AppDataWriteFn fn() {
    return [this](const std::string&, std::string_view content) -> mv::Result<void> {
      std::unique_lock guard(mu_);
      writes_.emplace_back(content);
      changed_.notify_all();
      changed_.wait(guard, [this] { return !held_; });
      return {};
    };
  }
  void Hold(bool held) {
    std::lock_guard guard(mu_);
    held_ = held;
    changed_.notify_all();
  }
  // Waits until `n` saves have begun.
  bool WaitWrites(std::size_t n) {
    std::unique_lock guard(mu_);
    return changed_.wait_for(guard, 30s, [&] { return writes_.size() >= n; });
  }
  std::vector<std::string> writes() const {
    std::lock_guard guard(mu_);
    return writes_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = false;
  std::vector<std::string> writes_;
};

bool Ready(std::future<void>& f) { return f.wait_for(30s) == std::future_status::ready; }

// Every check lets the writer go before it can stop the test, or closing the store would wait
// for a save that never ends.
TEST(AppData, AStalledSaveHoldsUpNoChangeAndTheNextWriteHasTheNewestMap) {
  TempDir dir;
  WatchedWriter disk;
  disk.Hold(true);
  auto store = Open(dir.path / "store.conf", disk.fn());
  ASSERT_TRUE(store);
  store->Put("a", "1");
  const bool stalled = disk.WaitWrites(1);

  // Changes and reads made while that save is stalled return at once.
  auto changes = std::async(std::launch::async, [&] {
    store->Put("b", "2");
    store->Put("a", "3");
    store->Del("b");
    store->Put("c", "4");
    EXPECT_EQ(store->Get("a"), "3");
  });
  const bool changesReturned = Ready(changes);
  // Flush waits for them to be saved.
  auto flushed = std::async(std::launch::async, [&] {
    store->Flush();
    return disk.writes().size();
  });
  disk.Hold(false);
  EXPECT_TRUE(stalled);
  EXPECT_TRUE(changesReturned) << "a change waited for the save in progress";
  EXPECT_EQ(flushed.get(), 2u);
  // The four changes made meanwhile reach the file as one write, after the stalled one.
  EXPECT_EQ(disk.writes(), (std::vector<std::string>{mv::EncodeAppData({{"a", "1"}}),
                                                     mv::EncodeAppData({{"a", "3"}, {"c", "4"}})}));

  // Closing the store saves what is still pending behind a stalled save.
  disk.Hold(true);
  store->Put("d", "5");
  const bool stalledAgain = disk.WaitWrites(3);
  std::promise<void> put;
  auto putDone = put.get_future();
  auto closed = std::async(std::launch::async, [&] {
    store->Put("e", "6");
    put.set_value();
    store.reset();
  });
  const bool putReturned = Ready(putDone);
  disk.Hold(false);
  EXPECT_TRUE(stalledAgain);
  EXPECT_TRUE(putReturned);
  EXPECT_TRUE(Ready(closed));
  EXPECT_EQ(disk.writes().back(),
            mv::EncodeAppData({{"a", "3"}, {"c", "4"}, {"d", "5"}, {"e", "6"}}));
}

// Each write is the whole map after some prefix of the changes, and the prefixes only grow.
TEST(AppData, SavesFollowTheOrderOfTheChanges) {
  TempDir dir;
  WatchedWriter disk;
  auto store = Open(dir.path / "store.conf", disk.fn());
  ASSERT_TRUE(store);
  constexpr int kChanges = 3000;
  for (int i = 1; i <= kChanges; ++i) store->Put("n", std::to_string(i));
  store->Flush();
  const auto writes = disk.writes();
  ASSERT_FALSE(writes.empty());
  int last = 0;
  for (const auto& w : writes) {
    auto m = mv::DecodeJson<StringMap>(w);
    ASSERT_TRUE(m.has_value()) << w;
    const int n = std::stoi((*m)["n"]);
    EXPECT_GT(n, last) << "an older map written after a newer one, or one written twice";
    last = n;
  }
  EXPECT_EQ(writes.back(), mv::EncodeAppData({{"n", std::to_string(kChanges)}}));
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
