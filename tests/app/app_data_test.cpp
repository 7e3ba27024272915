// The app-data file: its exact form, how damaged files open (kept aside, never dropped), what
// is refused unread (no regular file, over the size bound), links followed on save, the
// owner-only mode, that a save never leaves a broken or half-written file behind (failed
// writes, a process killed while saving), and that saves run behind the changes without
// holding them up or changing their order.
#include "app/app_data.hpp"
#include "base/log.hpp"
#include "base/loop.hpp"
#include "support/posix_regex.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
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

// A real file cut where a crash or a full disk would cut it.
const std::string kWholeFile =
    mv::EncodeAppData({{"device", R"({"DeviceId":"d-1","Secret":"s"})"}, {"locale", "en_US"}});

std::string RandomBytes() {
  std::mt19937 rng(7);
  std::string s(300, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  s[0] = '\x93';  // never the start of a JSON value, whatever the seed gives
  return s;
}

// The damaged copies kept beside `file`.
std::vector<fs::path> DamagedCopies(const fs::path& file) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    if (e.path().filename().string().starts_with(file.filename().string() + ".damaged-")) out.push_back(e.path());
  }
  return out;
}

TEST(AppData, DamagedFilesAreKeptAsideAndOpenWithWhatDecodes) {
  struct Case {
    std::string content;
    StringMap want;
    bool damaged;  // logged, and kept aside as it was
  } cases[] = {
      {"", {}, false},
      {"  \n", {}, false},
      {"null", {}, false},
      {"{\"a\":\"1\",\"b\":\"2\"}\n{\"c\":\"3\"} trailing garbage", {{"a", "1"}, {"b", "2"}}, false},
      {"{\"a\":\"1\",\"n\":2,\"o\":{\"x\":\"y\"},\"c\":\"3\"}", {{"a", "1"}, {"c", "3"}}, true},
      {kWholeFile.substr(0, kWholeFile.size() / 2), {}, true},
      {"{\"a\":\"1\",\"b\":", {}, true},
      {RandomBytes(), {}, true},
      {"not json at all", {}, true},
      {"[\"a\",\"b\"]", {}, true},
      {"42", {}, true},
  };
  for (const auto& tc : cases) {
    const std::string name = tc.content.substr(0, 24);
    TempDir dir;
    const fs::path file = dir.path / ".moravel2.conf";
    WriteFile(file, tc.content);
    mv::LogCapture log;
    auto store = Open(file);
    ASSERT_TRUE(store) << name;
    for (const auto& [k, v] : tc.want) EXPECT_EQ(store->Get(k), v) << name;
    for (const char* k : {"b", "c", "n", "o", "x", "device"}) {
      if (!tc.want.contains(k)) {
        EXPECT_FALSE(store->Get(k)) << name << " key " << k;
      }
    }
    store->Flush();
    auto lines = log.lines();
    const auto decodeLogged = std::count_if(lines.begin(), lines.end(),
                                            [](auto& l) { return l.starts_with("decode appdata error: "); });
    EXPECT_EQ(decodeLogged, tc.damaged ? 1 : 0) << name;

    const auto copies = DamagedCopies(file);
    if (tc.damaged) {
      ASSERT_EQ(copies.size(), 1u) << name;
      EXPECT_TRUE(mv::test::ReMatch(copies[0].filename().string(), R"(\.moravel2\.conf\.damaged-[0-9]{10,})"))
          << copies[0];
      EXPECT_EQ(ReadFile(copies[0]), tc.content) << name;
      EXPECT_EQ(Mode(copies[0]), 0600u);
      const auto naming = std::count_if(lines.begin(), lines.end(), [&](auto& l) {
        return l.find(copies[0].string()) != std::string::npos;
      });
      EXPECT_EQ(naming, 1) << name;
      // The file itself holds what decoded at once, so a start that changes nothing does
      // not find the damage again.
      EXPECT_EQ(ReadFile(file), mv::EncodeAppData(tc.want)) << name;
    } else {
      EXPECT_TRUE(copies.empty()) << name;
      EXPECT_EQ(ReadFile(file), tc.content) << name;
    }

    // The next change rewrites the file whole, in the proper form.
    store->Put("new", "x");
    store->Flush();
    auto reread = mv::DecodeJson<StringMap>(ReadFile(file));
    ASSERT_TRUE(reread.has_value()) << name;
    StringMap want = tc.want;
    want["new"] = "x";
    EXPECT_EQ(*reread, want) << name;
    EXPECT_EQ(DamagedCopies(file).size(), tc.damaged ? 1u : 0u) << name;
  }
}

// Copies from earlier starts are never overwritten, even when made in the same second.
TEST(AppData, ADamagedCopyNeverReplacesAnEarlierOne) {
  TempDir dir;
  const fs::path file = dir.path / ".moravel2.conf";
  const auto now = static_cast<long long>(std::time(nullptr));
  for (long long t = now - 1; t <= now + 60; ++t) {
    WriteFile(dir.path / (".moravel2.conf.damaged-" + std::to_string(t)), "earlier " + std::to_string(t));
  }
  WriteFile(file, "{\"device\":");
  mv::LogCapture log;
  auto store = Open(file);
  ASSERT_TRUE(store);
  store->Flush();
  int earlier = 0;
  std::vector<fs::path> fresh;
  for (const auto& copy : DamagedCopies(file)) {
    const std::string content = ReadFile(copy);
    if (content.starts_with("earlier ")) {
      EXPECT_EQ(copy.filename().string(), ".moravel2.conf.damaged-" + content.substr(8));
      ++earlier;
    } else {
      fresh.push_back(copy);
      EXPECT_EQ(content, "{\"device\":");
    }
  }
  EXPECT_EQ(earlier, 62);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_TRUE(mv::test::ReMatch(fresh[0].filename().string(), R"(\.moravel2\.conf\.damaged-[0-9]+-[0-9]+)"))
      << fresh[0];
}

// How opening `path` ended, found in a child process: an open that hangs or reads for ever
// fails the test (the child is killed after 20 s) instead of holding up the suite.
struct OpenOutcome {
  bool ended = false;
  std::string said;  // "opened", or "error: " and the error's text
};

OpenOutcome OpenInChild(const fs::path& path) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid < 0) return {};
  if (pid == 0) {
    close(fds[0]);
#ifndef __SANITIZE_ADDRESS__
    // Reading /dev/zero for ever then runs out of memory here, not on the machine: 512 MiB
    // more than the test program already maps.
    unsigned long pages = 0;
    if (std::ifstream("/proc/self/statm") >> pages) {
      const rlim_t cap = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{512} << 20);
      const rlimit as{cap, cap};
      setrlimit(RLIMIT_AS, &as);
    }
#endif
    // Nothing may leave this block: the child must never go on to run the other tests.
    try {
      auto store = mv::OpenAppDataFile(path.string());
      const std::string said = store ? "opened" : "error: " + store.error().message;
      (void)!write(fds[1], said.data(), said.size());
    } catch (...) {
      (void)!write(fds[1], "threw", 5);
    }
    _exit(0);
  }
  close(fds[1]);
  OpenOutcome out;
  int status = 0;
  for (int waited = 0; waited < 2000 && !out.ended; ++waited) {
    out.ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!out.ended) usleep(10'000);
  }
  if (!out.ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.said.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  return out;
}

TEST(AppData, APathThatIsNoRegularFileIsRefusedWithoutWaiting) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"/dev/zero through a symlink", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"/dev/null through a symlink", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }},
      {"a directory", [](const fs::path& p) { fs::create_directory(p); }},
  };
  for (const auto& tc : cases) {
    TempDir dir;
    const fs::path file = dir.path / ".moravel2.conf";
    tc.make(file);
    const auto type = fs::symlink_status(file).type();
    const auto outcome = OpenInChild(file);
    EXPECT_TRUE(outcome.ended) << tc.name << ": still opening after 20 s";
    EXPECT_TRUE(outcome.said.starts_with("error: ")) << tc.name << ": " << outcome.said;
    EXPECT_NE(outcome.said.find(file.string() + ": not a regular file"), std::string::npos)
        << tc.name << ": " << outcome.said;
    EXPECT_EQ(fs::symlink_status(file).type(), type) << tc.name;
    EXPECT_EQ(CountEntries(dir.path), 1) << tc.name;
  }
}

TEST(AppData, AFileOverSixteenMebibytesIsRefusedAndLeftAsItIs) {
  constexpr std::size_t kBound = std::size_t{16} << 20;
  const std::string frame = "{\"big\":\"\"}\n";
  for (const std::size_t size : {kBound, kBound + 1}) {
    TempDir dir;
    const fs::path file = dir.path / ".moravel2.conf";
    const std::string big(size - frame.size(), 'a');
    WriteFile(file, "{\"big\":\"" + big + "\"}\n");
    struct stat before {};
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    ASSERT_EQ(static_cast<std::size_t>(before.st_size), size);

    auto store = mv::OpenAppDataFile(file.string());
    if (size <= kBound) {
      ASSERT_TRUE(store.has_value()) << store.error().message;
      EXPECT_EQ((*store)->Get("big"), big);
      continue;
    }
    ASSERT_FALSE(store.has_value()) << "a file of " << size << " bytes opened";
    EXPECT_EQ(store.error().message, "read " + file.string() + ": file larger than 16 MiB");
    struct stat after {};
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(CountEntries(dir.path), 1);
  }
}

// A file kept elsewhere (in a synced folder, say) and linked from the home directory stays
// linked: saves replace the target, in the target's directory, and leave the link alone.
TEST(AppData, ASymlinkedFileIsWrittenThroughToItsTarget) {
  struct Case {
    const char* name;
    std::string linkTo;  // relative to the home directory's link
    bool chained;        // through a second link in the home directory
    std::optional<std::string> content;  // the target's, none when it does not exist yet
    StringMap want;      // what opens
  } cases[] = {
      {"relative", "../real/store.conf", false, "{\"device\":\"d\"}", {{"device", "d"}}},
      {"absolute", "", false, "{\"device\":\"d\"}", {{"device", "d"}}},
      {"chained", "../real/store.conf", true, "{\"device\":\"d\"}", {{"device", "d"}}},
      {"dangling", "../real/store.conf", false, std::nullopt, {}},
      {"damaged", "../real/store.conf", false, "{\"device\":", {}},
  };
  for (const auto& tc : cases) {
    TempDir dir;
    const fs::path home = dir.path / "home";
    const fs::path real = dir.path / "real";
    fs::create_directories(home);
    fs::create_directories(real);
    const fs::path target = real / "store.conf";
    const fs::path link = home / ".moravel2.conf";
    const fs::path linkTo = tc.linkTo.empty() ? target : fs::path(tc.linkTo);
    if (tc.chained) {
      fs::create_symlink(linkTo, home / "middle");
      fs::create_symlink("middle", link);
    } else {
      fs::create_symlink(linkTo, link);
    }
    if (tc.content) {
      WriteFile(target, *tc.content);
      fs::permissions(target, fs::perms(0644));
    }

    mv::LogCapture log;
    auto store = Open(link);
    ASSERT_TRUE(store) << tc.name;
    for (const auto& [k, v] : tc.want) EXPECT_EQ(store->Get(k), v) << tc.name;
    store->Put("user", "u");
    store->Flush();

    StringMap want = tc.want;
    want["user"] = "u";
    EXPECT_TRUE(fs::is_symlink(link)) << tc.name << ": the link was replaced";
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(link, ec), tc.chained ? fs::path("middle") : linkTo) << tc.name;
    EXPECT_EQ(ReadFile(target), mv::EncodeAppData(want)) << tc.name;
    EXPECT_EQ(Mode(target), 0600u) << tc.name;
    EXPECT_EQ(CountEntries(home), tc.chained ? 2 : 1) << tc.name;
    const bool damaged = std::string_view(tc.name) == "damaged";
    EXPECT_EQ(CountEntries(real), damaged ? 2 : 1) << tc.name;
    if (damaged) {
      const auto copies = DamagedCopies(target);
      ASSERT_EQ(copies.size(), 1u);
      EXPECT_EQ(ReadFile(copies[0]), *tc.content);
    }
  }
}

// The file holds credentials: a file left readable by others is narrowed when the store
// opens it, and every save leaves it owner-only again.
TEST(AppData, TheFileIsOwnerOnlyFromOpeningOnEvenWhenItWasWider) {
  for (const unsigned wide : {0644u, 0666u, 0640u, 0700u}) {
    TempDir dir;
    const fs::path file = dir.path / ".moravel2.conf";
    WriteFile(file, "{\"device\":\"d\"}\n");
    fs::permissions(file, fs::perms(wide));
    auto store = Open(file);
    ASSERT_TRUE(store);
    EXPECT_EQ(Mode(file), 0600u) << std::oct << wide << " after opening";
    fs::permissions(file, fs::perms(wide));
    store->Put("user", "u");
    store->Flush();
    EXPECT_EQ(Mode(file), 0600u) << std::oct << wide << " after a save";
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

// Starting would overwrite a damaged file that could not be kept, so the open fails.
TEST(AppData, ADamagedFileThatCannotBeKeptStopsTheOpenAndStaysAsItWas) {
  TempDir dir;
  const fs::path file = dir.path / ".moravel2.conf";
  const std::string damaged = "{\"device\":\"" + std::string(4096, 'd');
  WriteFile(file, damaged);
  mv::LogCapture log;
  mv::Result<std::unique_ptr<AppData>> store;
  {
    FileSizeLimit limit(100);
    store = mv::OpenAppDataFile(file.string());
  }
  ASSERT_FALSE(store.has_value());
  EXPECT_TRUE(store.error().message.starts_with("keep damaged appdata file: write " + file.string() + ".damaged-"))
      << store.error().message;
  EXPECT_EQ(ReadFile(file), damaged);
  EXPECT_EQ(CountEntries(dir.path), 1);  // no half-written copy left behind
}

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
      return answer_;
    };
  }
  void Hold(bool held) {
    std::lock_guard guard(mu_);
    held_ = held;
    changed_.notify_all();
  }
  // What the saves from now on report.
  void Answer(mv::Result<void> r) {
    std::lock_guard guard(mu_);
    answer_ = std::move(r);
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
  mv::Result<void> answer_;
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

// A task waiting for its change to reach the disk resumes only once the save has ended, with
// how it went, and the loop it runs on goes on meanwhile.
TEST(AppData, ATaskWaitingForItsSaveResumesWhenTheSaveHasEndedWithItsResult) {
  struct Case {
    const char* name;
    mv::Result<void> save;
  } cases[] = {
      {"a save that works", {}},
      {"a failed save", mv::Fail(mv::Error::Other("disk full"))},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    WatchedWriter disk;
    disk.Hold(true);
    disk.Answer(tc.save);
    mv::Loop loop;  // outlives the store, whose writer hands results over through it
    loop.Start();
    auto store = Open(dir.path / "store.conf", disk.fn());
    ASSERT_TRUE(store);
    store->Put("a", "1");
    std::promise<mv::Result<void>> saved;
    auto result = saved.get_future();
    mv::Spawn(loop.executor(), [&]() -> mv::awaitable<void> { saved.set_value(co_await store->Saved()); });
    const bool stalled = disk.WaitWrites(1);
    const bool loopGoesOn = loop.RunSync([]() -> mv::awaitable<bool> { co_return true; });
    const bool resumedEarly = result.wait_for(0s) == std::future_status::ready;
    disk.Hold(false);
    EXPECT_TRUE(stalled);
    EXPECT_TRUE(loopGoesOn);
    EXPECT_FALSE(resumedEarly) << "resumed before the save had ended";
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    const mv::Result<void> got = result.get();
    EXPECT_EQ(got.has_value(), tc.save.has_value());
    if (!got) {
      EXPECT_EQ(got.error().message, "disk full");
    }
    // With nothing left to save: at once, with how the last save went.
    EXPECT_EQ(loop.RunSync([&]() { return store->Saved(); }).has_value(), tc.save.has_value());
    // The map kept the change, and the next save that works writes it with the next one.
    disk.Answer({});
    store->Put("b", "2");
    EXPECT_TRUE(loop.RunSync([&]() { return store->Saved(); }));
    EXPECT_EQ(disk.writes().back(), mv::EncodeAppData({{"a", "1"}, {"b", "2"}}));
    loop.Stop();
  }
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
