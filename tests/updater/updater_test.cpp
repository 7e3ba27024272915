// The updater's cycle over scripted fronts: when it checks, what it sends, which address it
// downloads through which front, and what it installs into a temporary executable.
#include "updater/updater.hpp"

#include "base/hex.hpp"
#include "base/json_record.hpp"
#include "base/log.hpp"
#include "base/task_group.hpp"
#include "control/fake_round_tripper.hpp"
#include "fs_faults.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "update_fixture.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace mv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mvtest::Answer;
using mvtest::FakeRoundTripper;
using mvtest::WaitFor;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::string Digest(const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  return {reinterpret_cast<char*>(d), n};
}

std::string Hex(const std::string& bytes) {
  return HexEncode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// The service's signing key, made once for the whole test program.
EVP_PKEY* SigningKey() {
  static EVP_PKEY* key = EVP_RSA_gen(2048);
  return key;
}

std::string Sign(const std::string& data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, SigningKey());
  std::size_t len = 0;
  EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(data.data()), data.size());
  sig.resize(len);
  return sig;
}

RsaPublicKey PublicKey() {
  EVP_PKEY_up_ref(SigningKey());
  return RsaPublicKey(SigningKey());
}

// The service's answer offering `build` as `version`.
std::string Offer(const std::string& build, const std::string& version, const std::string& patchType = "") {
  autoupdate::Result r;
  r.Url = "https://update.moravel.test/files/moravel-" + version;
  r.PatchUrl = r.Url + ".patch";
  r.PatchType = patchType;
  r.Version = version;
  r.Checksum = Hex(Digest(build));
  r.Signature = Hex(Sign(build));
  return r.String();
}

std::size_t Checks(const FakeRoundTripper& rt) {
  return static_cast<std::size_t>(std::ranges::count_if(rt.sent, [](const mvtest::SentRequest& s) {
    return s.url.ends_with("/update");
  }));
}

struct UpdaterTest : ::testing::Test {
  mvtest::TempDir dir;
  fs::path exe = dir.path / "moravel";
  const std::string installed = std::string("installed build ") + std::string(3000, 'i');
  const std::string offered = std::string("offered build ") + std::string(3000, 'o') + "!";
  LogCapture log;

  UpdaterTest() { WriteFile(exe, installed); }

  std::unique_ptr<Updater> Make(Executor ex, RoundTripperList rts, UpdateSchedule s) {
    auto url = http::Url::Parse("https://api.moravel.test");
    return std::make_unique<Updater>(ex, "0.9.6", PublicKey(), *url, std::move(rts), exe, s);
  }

  // Runs an updater over `rts` until `done` holds, then stops it and waits for its end.
  template <class Done>
  bool RunUntil(RoundTripperList rts, UpdateSchedule s, Done done,
                std::optional<std::string>* finalVersion = nullptr) {
    bool ok = false;
    mvtest::Run([&](Executor ex) -> awaitable<void> {
      auto updater = Make(ex, std::move(rts), s);
      TaskGroup tasks(ex);
      tasks.Spawn([&] { return updater->Run(); });
      ok = co_await WaitFor(done);
      if (finalVersion) *finalVersion = co_await updater->Version();
      co_await updater->Stop();
      co_await tasks.Wait();
    });
    return ok;
  }

  std::string CannotReplace(const std::string& why) const {
    return "updates are off: " + exe.string() + " cannot be replaced: " + why;
  }

  std::size_t LogCount(std::string_view text) const {
    auto lines = log.lines();
    return static_cast<std::size_t>(
        std::ranges::count_if(lines, [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }
};

UpdateSchedule Schedule(Duration first, Duration interval, Duration retry) {
  UpdateSchedule s;
  s.first = first;
  s.interval = interval;
  s.retry = retry;
  return s;
}

// An update service that offers one build at every check and serves it at the offered
// address, counting both kinds of request.
class OfferingService final : public http::RoundTripper {
 public:
  OfferingService(std::string offer, std::string build)
      : offer_(std::move(offer)), build_(std::move(build)) {}
  awaitable<Result<http::Response>> RoundTrip(http::Request& req) override {
    const bool check = req.url.String().ends_with("/update");
    ++(check ? checks : downloads);
    const std::string& body = check ? offer_ : build_;
    http::Response r;
    r.status = 200;
    r.contentLength = static_cast<std::int64_t>(body.size());
    r.body = http::BytesBody(body);
    co_return r;
  }
  std::size_t checks = 0, downloads = 0;

 private:
  std::string offer_, build_;
};

// What an updater offered a build it cannot install did in two or more cycles: "checks N,
// downloads M", then its lines about downloads, installs and updates being off. The pause
// after such a cycle is short and the others an hour, so a second check shows that pause
// was taken and nothing else.
std::string CannotInstallRun(UpdaterTest& t) {
  LogCapture runLog;
  auto service = std::make_shared<OfferingService>(Offer(t.offered, "1.0.0"), t.offered);
  UpdateSchedule s = Schedule(1ms, 1h, 1h);
  s.cannotInstall = 1ms;
  t.RunUntil({service}, s, [&] { return service->checks >= 2; });
  std::string text = "checks " + std::to_string(service->checks) + ", downloads " +
                     std::to_string(service->downloads) + "\n";
  for (const auto& l : runLog.lines()) {
    for (const char* start : {"updates are off", "download update", "applying", "error to apply"}) {
      if (l.starts_with(start)) text += l + "\n";
    }
  }
  return text;
}

// The report of CannotInstallRun when every cycle logged `line` and downloaded nothing.
void ExpectUpdatesOff(const std::string& report, const std::string& line) {
  std::size_t checks = 0;
  std::sscanf(report.c_str(), "checks %zu", &checks);
  EXPECT_GE(checks, 2u) << report;
  std::string want = "checks " + std::to_string(checks) + ", downloads 0\n";
  for (std::size_t i = 0; i < checks; ++i) want += line + "\n";
  EXPECT_EQ(report, want);
}

TEST_F(UpdaterTest, FirstCheckWaitsItsPeriodQueriesAreAnsweredMeanwhileAndStopEndsRun) {
  auto rt = FakeRoundTripper::Make({});
  mvtest::Run([&](Executor ex) -> awaitable<void> {
    auto updater = Make(ex, {rt}, Schedule(1h, 1h, 1h));
    TaskGroup tasks(ex);
    tasks.Spawn([&] { return updater->Run(); });
    auto first = co_await updater->Version();
    auto second = co_await updater->Version();
    EXPECT_EQ(first, std::optional<std::string>("0.9.6"));
    EXPECT_EQ(second, std::optional<std::string>("0.9.6"));
    co_await updater->Stop();
    co_await tasks.Wait();
    auto after = co_await updater->Version();
    EXPECT_EQ(after, std::nullopt);  // nobody answers any more
  });
  EXPECT_TRUE(rt->sent.empty());
  EXPECT_EQ(LogCount("start updater"), 1u);
  EXPECT_EQ(LogCount("stop updater"), 1u);
}

// Whichever way a cycle ends, the next comes after the period that outcome calls for: the
// other period is an hour, so a wrong choice never gives the second check.
TEST_F(UpdaterTest, NextCheckAfterTheIntervalWhenACycleWentWellElseAfterTheRetry) {
  const Error refused{ErrorKind::refused, "dial tcp 127.0.0.1:1: connection refused"};
  struct Case {
    const char* what;
    std::vector<FakeRoundTripper::Outcome> script;
    bool good;
    bool removeExecutable = false;
  };
  const Case cases[] = {
      {"no update (204)", {Answer{204, ""}, Answer{204, ""}}, true},
      {"check refused (500)", {Answer{500, ""}, Answer{500, ""}}, false},
      {"check answer is no JSON", {Answer{200, "<html>"}, Answer{200, "<html>"}}, false},
      {"download fails on every front", {Answer{200, Offer(offered, "1.0.0")}, refused,
                                          Answer{200, Offer(offered, "1.0.0")}, refused}, false},
      {"executable cannot be opened", {}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture caseLog;
    if (c.removeExecutable) fs::remove(exe);
    auto rt = FakeRoundTripper::Make(c.script);
    const auto schedule = c.good ? Schedule(1ms, 1ms, 1h) : Schedule(1ms, 1h, 1ms);
    EXPECT_TRUE(RunUntil({rt}, schedule, [&] {
      if (!c.removeExecutable) return Checks(*rt) >= 2;
      auto lines = caseLog.lines();
      return std::ranges::count_if(lines, [](const std::string& l) { return l.starts_with("fail to open file"); }) >= 2;
    }));
    if (c.removeExecutable) {
      EXPECT_TRUE(caseLog.Contains("fail to open file: open " + exe.string() + ": No such file"));
      WriteFile(exe, installed);
    }
    EXPECT_EQ(ReadFile(exe), installed);
    EXPECT_FALSE(caseLog.Contains("version update"));
  }
}

TEST_F(UpdaterTest, InstallsTheOfferAndTheNextCheckNamesTheNewVersionAndFile) {
  auto rt = FakeRoundTripper::Make({Answer{200, Offer(offered, "1.0.0")}, Answer{200, offered}, Answer{204, ""}});
  std::optional<std::string> version;
  ASSERT_TRUE(RunUntil({rt}, Schedule(1ms, 1ms, 1h), [&] { return rt->sent.size() >= 3; }, &version));
  EXPECT_EQ(ReadFile(exe), offered);
  EXPECT_EQ(version, std::optional<std::string>("1.0.0"));
  EXPECT_EQ(LogCount("version update [0.9.6 -> 1.0.0]"), 1u);

  auto params = [&](std::size_t i) { return DecodeJson<autoupdate::Params>(rt->sent[i].body); };
  ASSERT_TRUE(params(0));
  EXPECT_EQ(*params(0), (autoupdate::Params{0, "0.9.6", "linux", "amd64", Hex(Digest(installed)), std::nullopt}));
  const auto& download = rt->sent[1];
  EXPECT_EQ(download.method, "GET");
  EXPECT_EQ(download.url, "https://update.moravel.test/files/moravel-1.0.0");
  EXPECT_EQ(download.header.at("Accept-Encoding"), "gzip");
  ASSERT_TRUE(params(2));
  EXPECT_EQ(params(2)->AppVersion, "1.0.0");
  EXPECT_EQ(params(2)->Checksum, Hex(Digest(offered)));
  EXPECT_EQ(*rt->bodyCloses, 3);
  for (auto* line : {"file path: ", "download update from: https://update.moravel.test/files/moravel-1.0.0",
                     "applying patch"}) {
    EXPECT_TRUE(log.Contains(line)) << line;
  }
}

TEST_F(UpdaterTest, PatchTypeChoosesTheAddressAndHowTheDownloadIsApplied) {
  // A real patch from the installed build to the offered one.
  WriteFile(dir.path / "new", offered);
  const std::string cmd = "bsdiff '" + exe.string() + "' '" + (dir.path / "new").string() + "' '" +
                          (dir.path / "patch").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string patch = ReadFile(dir.path / "patch");
  struct Case {
    std::string patchType, body, wantUrlEnd;
    bool installs;
  };
  const Case cases[] = {
      {"bsdiff", patch, "moravel-1.0.0.patch", true},
      {"", offered, "moravel-1.0.0", true},
      // Some other patch kind: fetched, but taken as a whole build, which it is not.
      {"xdelta", patch, "moravel-1.0.0.patch", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patchType);
    LogCapture caseLog;
    WriteFile(exe, installed);
    auto rt = FakeRoundTripper::Make({Answer{200, Offer(offered, "1.0.0", c.patchType)}, Answer{200, c.body}});
    ASSERT_TRUE(RunUntil({rt}, Schedule(1ms, 1h, 1h), [&] {
      return caseLog.Contains("version update") || caseLog.Contains("error to apply patch");
    }));
    ASSERT_EQ(rt->sent.size(), 2u);
    EXPECT_TRUE(rt->sent[1].url.ends_with(c.wantUrlEnd)) << rt->sent[1].url;
    EXPECT_EQ(ReadFile(exe), c.installs ? offered : installed);
    if (!c.installs) {
      EXPECT_TRUE(caseLog.Contains("error to apply patch: Updated file has wrong checksum. Expected: " +
                                   Hex(Digest(offered)) + ", got: " + Hex(Digest(patch))));
    }
  }
}

TEST_F(UpdaterTest, ATransportFailureMovesToTheNextFrontAnAnswerEndsTheCycle) {
  const Error reset{ErrorKind::other, "read: connection reset by peer"};
  {
    auto first = FakeRoundTripper::Make({Answer{200, Offer(offered, "1.0.0")}, reset});
    auto second = FakeRoundTripper::Make({Answer{200, offered}});
    ASSERT_TRUE(RunUntil({first, second}, Schedule(1ms, 1h, 1h), [&] { return LogCount("version update") == 1; }));
    EXPECT_EQ(ReadFile(exe), offered);
    EXPECT_EQ(LogCount("fail to get patch: read: connection reset by peer"), 1u);
    EXPECT_EQ(second->sent.size(), 1u);
  }
  {
    LogCapture caseLog;
    WriteFile(exe, installed);
    auto first = FakeRoundTripper::Make({Answer{200, Offer(offered, "1.0.0")}, Answer{404, "<html>404</html>"}});
    auto second = FakeRoundTripper::Make({Answer{200, offered}});
    ASSERT_TRUE(RunUntil({first, second}, Schedule(1ms, 1h, 1h), [&] { return caseLog.Contains("error to apply patch"); }));
    EXPECT_EQ(ReadFile(exe), installed);
    EXPECT_TRUE(second->sent.empty());  // the 404 page came, so no other front is asked
  }
}

// An offer that could never be put in place is not downloaded, whatever the privileges:
// the updater tries what the swap would do (see apply_update.hpp) on real files that refuse
// it, logs why once a cycle, and takes the long pause.
TEST_F(UpdaterTest, NoDownloadWhenTheDirectoryTakesNoNewFile) {
  const auto run = mvtest::RunWithReadOnlyDir(dir.path, [&] { return CannotInstallRun(*this); });
  if (run.outcome == mvtest::FaultRun::unsupported) GTEST_SKIP() << run.text;
  ASSERT_EQ(run.outcome, mvtest::FaultRun::done) << run.text;
  // As the swap would fail first: the read-only mount refuses even the removal of a stale
  // file, the directory without write permission the new file.
  const std::string newFile = (fs::canonical(dir.path) / ".moravel.new").string();
  ExpectUpdatesOff(run.text, CannotReplace(geteuid() == 0 ? "remove " + newFile + ": Read-only file system"
                                                          : "open " + newFile + ": Permission denied"));
  EXPECT_EQ(mvtest::ReadDir(dir.path), (mvtest::DirContent{{"moravel", installed}}));
}

TEST_F(UpdaterTest, NoDownloadWhenTheExecutableMayNotBeRenamed) {
  // The immutable attribute binds root too; setting it takes root's privilege.
  const int fd = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int flags = 0;
  const bool set = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                   (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  const int err = errno;
  struct Clear {  // else the temporary directory could not be removed
    int fd, flags;
    bool set;
    ~Clear() {
      int f = flags & ~FS_IMMUTABLE_FL;
      if (set) ::ioctl(fd, FS_IOC_SETFLAGS, &f);
      ::close(fd);
    }
  } clear{fd, flags, set};
  if (!set) GTEST_SKIP() << "cannot make a file immutable here: " << std::strerror(err);
  const std::string target = (fs::canonical(dir.path) / "moravel").string();
  ExpectUpdatesOff(CannotInstallRun(*this),
                   CannotReplace("rename " + target + ": the file is immutable or append-only"));
  EXPECT_EQ(mvtest::ReadDir(dir.path), (mvtest::DirContent{{"moravel", installed}}));
}

// A swap whose last rename fails: the old file goes back, or, when even that fails, both
// errors are logged; the cycle fails either way. The renames fail in the kernel (see
// fs_faults.hpp), in a child process.
TEST_F(UpdaterTest, AFailedSwapIsRolledBackOrTheRollbackErrorLogged) {
  const std::string name = exe.filename().string();
  struct Case {
    const char* what;
    mvtest::FsFault fault;
    std::string wantLog;  // {d}: the directory
    fs::path installedAt;
  };
  const Case cases[] = {
      {"rolled back",
       [name](const mvtest::FsCall& c) { return c.rename && fs::path(c.path).filename() == "." + name + ".new" ? EACCES : 0; },
       "error to apply patch: rename {d}/.moravel.new {d}/moravel: Permission denied\n", exe},
      {"rollback fails",
       [name](const mvtest::FsCall& c) { return c.rename && fs::path(c.to).filename() == name ? EACCES : 0; },
       "error to apply patch: rename {d}/.moravel.new {d}/moravel: Permission denied\n"
       "failed to rollback from bad update: rename {d}/.moravel.old {d}/moravel: Permission denied\n",
       dir.path / ".moravel.old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dir.path / ".moravel.old");
    WriteFile(exe, installed);
    const auto run = mvtest::RunWithFsFaults(
        [&] {
          LogCapture childLog;
          auto rt = FakeRoundTripper::Make({Answer{200, Offer(offered, "1.0.0")}, Answer{200, offered}});
          RunUntil({rt}, Schedule(1ms, 1h, 1h), [&] { return childLog.Contains("error to apply patch"); });
          std::string text;
          for (const auto& l : childLog.lines()) {
            if (l.starts_with("error to apply") || l.starts_with("failed to rollback")) text += l + "\n";
          }
          return text;
        },
        c.fault);
    if (run.outcome == mvtest::FaultRun::unsupported) GTEST_SKIP() << run.text;
    ASSERT_EQ(run.outcome, mvtest::FaultRun::done) << run.text;
    std::string want = c.wantLog;
    for (std::size_t at; (at = want.find("{d}")) != std::string::npos;) want.replace(at, 3, fs::canonical(dir.path).string());
    EXPECT_EQ(run.text, want);
    EXPECT_EQ(ReadFile(c.installedAt), installed);  // where the log says the old build is
  }
}

}  // namespace
}  // namespace mv
