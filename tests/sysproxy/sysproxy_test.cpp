// The client's side of the system proxy: installing the helper, running it, checking what
// the system shows, and the switch that only removes its own setting. The helper is either
// the real pac-cmd on a private GSettings keyfile, or a small script where a test needs a
// helper that misbehaves.
#include "base/log.hpp"
#include "base/printf.hpp"
#include "base/task_group.hpp"
#include "net/http_router.hpp"
#include "net/http_server.hpp"
#include "net/tcp.hpp"
#include "support/private_desktop.hpp"
#include "support/proc.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "sysproxy/exec_installer.hpp"
#include "sysproxy/helper_tool.hpp"
#include "platform/persist_file.hpp"
#include "sysproxy/stale_pac.hpp"
#include "sysproxy/system_proxy.hpp"
#include "test_paths.hpp"

#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace mv;
using namespace std::chrono_literals;
using mvtest::PrivateDesktop;
using mvtest::TempDir;

// Has the form OwnPacUrlPort accepts, with a token of 32 lower-case letters and digits, so it can
// stand for the address of the current run.
constexpr const char* kUrl = "http://127.0.0.1:40000/abcdefghijklmnopqrstuvwxyz012345/mvx.pac";

// Gives an empty string when the file cannot be opened.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The result is zeroed first, so a missing file reads as mode 0 and time 0 and fails the
// comparisons with 0744 or the aged time.
struct stat Stat(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st;
}

// Pushes a file's modification time into the past, so an untouched file is told apart from
// one rewritten within the same second.
void Age(const fs::path& p) {
  struct utimbuf t {1000000000, 1000000000};
  ::utime(p.c_str(), &t);
}

// XDG_DATA_HOME set to a temporary directory while it lives.
struct PrivateDataHome {
  // Removed after the destructor's body has run, so the variable no longer points at the directory
  // when it goes.
  TempDir dir;
  // Read before the constructor's body replaces the variable. An empty value counts as unset and
  // is unset again at the end.
  std::string old = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
  PrivateDataHome() { ::setenv("XDG_DATA_HOME", dir.path.c_str(), 1); }
  ~PrivateDataHome() {
    if (old.empty()) ::unsetenv("XDG_DATA_HOME");
    else ::setenv("XDG_DATA_HOME", old.c_str(), 1);
  }
  fs::path installed(const std::string& name) const { return dir.path / "moravel" / "byteexec" / name; }
};

TEST(Save, WritesCreatesAndLeavesAnIdenticalFileUntouched) {
  TempDir dir;
  const auto path = (dir.path / "f").string();
  ASSERT_TRUE(platform::Save(path, "one", 0744));
  EXPECT_EQ(ReadFile(path), "one");

  ::chmod(path.c_str(), 0600);
  Age(path);
  ASSERT_TRUE(platform::Save(path, "one", 0744));
  // Correcting the mode alters the inode's change time but not its modification time, so this
  // check and the next can both hold.
  EXPECT_EQ(Stat(path).st_mtime, 1000000000) << "an identical file was rewritten";
  EXPECT_EQ(Stat(path).st_mode & 07777, 0744u) << "its mode is put right";

  // Longer and shorter content both replace the old whole, and the mode follows.
  for (std::string data : {std::string("a longer content"), std::string("s")}) {
    ::chmod(path.c_str(), 0600);
    // With "s" after the longer content, a write that did not truncate would leave the old tail
    // behind.
    ASSERT_TRUE(platform::Save(path, data, 0744));
    EXPECT_EQ(ReadFile(path), data);
    EXPECT_EQ(Stat(path).st_mode & 07777, 0744u);
  }
  // Same size, one byte differs beyond the first comparison block.
  std::string big(200000, 'x');
  ASSERT_TRUE(platform::Save(path, big, 0744));
  // Offset 150000 of 200000: comparing the sizes alone, or just the start of the file, would take
  // the old content for identical.
  big[150000] = 'y';
  ASSERT_TRUE(platform::Save(path, big, 0744));
  EXPECT_EQ(ReadFile(path), big);
}

TEST(Save, ReportsWhyItCannotOpen) {
  TempDir dir;
  // The parent directory is absent, and Save does not make it; creating folders is part of what
  // New does.
  const auto path = (dir.path / "missing" / "f").string();
  auto r = platform::Save(path, "x", 0744);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Unexpected error opening " + path + ": No such file or directory");
}

TEST(New, InstallsIntoTheUsersDataDirectoryOnceAndLogsEachStep) {
  PrivateDataHome home;
  LogCapture log;
  auto exec = New("#!/bin/sh\n", "tool");
  ASSERT_TRUE(exec) << exec.error().message;
  const auto file = home.installed("tool");
  EXPECT_EQ(exec->Filename, file.string());
  // The folder gets the same 0744 as the file; the mask drops the file type bits from st_mode.
  EXPECT_EQ(Stat(file.parent_path()).st_mode & 07777, 0744u);
  EXPECT_EQ(Stat(file).st_mode & 07777, 0744u);
  EXPECT_EQ(exec->Command({"on", "u"}), (std::vector<std::string>{file.string(), "on", "u"}));
  // Compares the complete list, so an extra, missing or reordered message fails. The first line
  // has the name as passed in, the second the resolved path.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"Creating new at tool", "Placing executable in " + file.string(),
                                                   "File saved, returning new Exec"}));

  Age(file);
  // The same bytes again: New succeeds and the aged time below shows that the file was left alone.
  ASSERT_TRUE(New("#!/bin/sh\n", "tool"));
  EXPECT_EQ(Stat(file).st_mtime, 1000000000);

  // An absolute name is used as it is.
  TempDir other;
  auto placed = New("x", (other.path / "abs").string());
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->Filename, (other.path / "abs").string());
}

TEST(New, ReportsAFolderItCannotMake) {
  PrivateDataHome home;
  // A regular file in the middle of a path makes mkdir fail with ENOTDIR, whatever the rights of
  // the user running the test.
  std::ofstream(home.dir.path / "moravel") << "a file where the folder belongs";
  auto r = New("x", "tool");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "Unable to make folder " + (home.dir.path / "moravel" / "byteexec").string() + ": Not a directory");
}

// A helper whose "show" prints `shown`, and whose other commands print `said` and end with
// `status`.
std::string ScriptHelper(const std::string& shown, const std::string& said = "", int status = 0) {
  // The texts become the format string of the shell's printf inside single quotes. A `\\n` in a
  // C++ literal thus reaches the script as `\n` and prints a line break, while a single quote or a
  // percent sign in a text would change the script's meaning.
  return "#!/bin/sh\nif [ \"$1\" = show ]; then printf '" + shown + "'; exit 0; fi\nprintf '" + said +
         "'\nexit " + std::to_string(status) + "\n";
}

struct ToolFixture {
  PrivateDataHome home;
  std::string helperBytes;
  // Captures `this` and reads helperBytes when called, so a test may set the bytes after building
  // the fixture. A copied fixture would still read the first one's bytes.
  HelperTool::AssetReader assets = [this](std::string_view name) -> Result<std::string> {
    // Refusing other names makes the tests check which asset HelperTool asks for as well.
    if (name != kPacHelperAsset) return Fail(Error::NotFound());
    return helperBytes;
  };
};

TEST(HelperTool, OnChecksWhatTheSystemShows) {
  struct Case {
    std::string shown;
    std::string error;  // empty: success
  } cases[] = {
      {std::string(kUrl) + "\\r\\n", ""},
      {"", ""},
      {"  " + std::string(kUrl) + "  \\n\\n", ""},
      {"http://127.0.0.1:1/other/mvx.pac\\r\\n", "Unexpected output http://127.0.0.1:1/other/mvx.pac\r"},
      {std::string(kUrl) + "\\nhttp://b/\\n", "Unexpected output http://b/"},
  };
  for (const auto& c : cases) {
    ToolFixture f;
    f.helperBytes = ScriptHelper(c.shown);
    // Capturing by reference works because Run blocks until the task has ended, while the fixture
    // is still in scope.
    auto r = mvtest::Run([&](Executor ex) -> awaitable<Result<void>> {
      HelperTool tool(ex, f.assets);
      if (auto ok = co_await tool.EnsureHelperToolPresent("pac-cmd", "", ""); !ok) co_return ok;
      co_return co_await tool.On(kUrl);
    });
    if (c.error.empty()) EXPECT_TRUE(r) << c.shown << ": " << r.error().message;
    else EXPECT_EQ(r ? std::string("success") : r.error().message, c.error) << c.shown;
  }
}

TEST(HelperTool, FailuresNameTheHelperAndWhatItSaid) {
  ToolFixture f;
  // `show` still succeeds with no output here; it is `on` that prints the text and ends with
  // status 3.
  f.helperBytes = ScriptHelper("", "no desktop here\\n", 3);
  std::vector<std::string> errors = mvtest::Run([&](Executor ex) -> awaitable<std::vector<std::string>> {
    HelperTool tool(ex, f.assets);
    std::vector<std::string> out;
    // Called before the helper is installed, so it has to fail without starting a program.
    auto early = co_await tool.Off(kUrl);
    out.push_back(early ? "" : early.error().message);
    (void)co_await tool.EnsureHelperToolPresent("pac-cmd", "", "");
    auto on = co_await tool.On(kUrl);
    out.push_back(on ? "" : on.error().message);
    co_return out;
  });
  EXPECT_EQ(errors[0], "call EnsureHelperToolPresent() first");
  // The helper's output follows the exit status unchanged, its final line break included.
  EXPECT_EQ(errors[1], "Unable to execute " + f.home.installed("pac-cmd").string() + ": exit status 3\nno desktop here\n");
}

TEST(HelperTool, AMissingAssetLeavesNoHelper) {
  ToolFixture f;
  f.assets = [](std::string_view) -> Result<std::string> { return Fail(Error::NotFound()); };
  auto r = mvtest::Run([&](Executor ex) -> awaitable<std::vector<std::string>> {
    HelperTool tool(ex, f.assets);
    auto ensured = co_await tool.EnsureHelperToolPresent("pac-cmd", "", "");
    auto on = co_await tool.On(kUrl);
    co_return std::vector<std::string>{ensured.error().message, on.error().message};
  });
  EXPECT_EQ(r[0], "Unable to access pac asset: file does not exist");
  // A failed install leaves the tool in the same state as no install at all, so On gives the error
  // of a missing first call.
  EXPECT_EQ(r[1], "call EnsureHelperToolPresent() first");
}

// The helper is started while the client listens and carries connections: it gets none
// of them, only its standard streams.
TEST(HelperTool, TheHelperGetsNoSocketOfTheClient) {
  ToolFixture f;
  TempDir dir;
  const auto record = dir.path / "fds";
  f.helperBytes = "#!/bin/sh\nexec '" MV_FD_REPORT_BIN "' '" + record.string() + "'\n";
  auto r = mvtest::Run([&](Executor ex) -> awaitable<Result<void>> {
    auto ln = TcpListener::Listen(ex, "127.0.0.1:0");
    if (!ln) co_return Fail(ln.error());
    auto dialed = co_await DialTcp((*ln)->LocalAddr().address);
    auto accepted = co_await (*ln)->Accept();
    if (!dialed || !accepted) co_return Fail(Error::Other("no loopback connection"));
    HelperTool tool(ex, f.assets);
    if (auto ok = co_await tool.EnsureHelperToolPresent("pac-cmd", "", ""); !ok) co_return ok;
    co_return co_await tool.On(kUrl);
  });
  ASSERT_TRUE(r) << r.error().message;
  const std::string held = ReadFile(record);
  const auto fds = mvtest::ParseFdRecord(held);
  EXPECT_EQ(fds.size(), 3u) << held;
  for (const auto& [fd, target] : fds) EXPECT_EQ(target.find("socket:"), std::string::npos) << held;
}

// A helper that hangs is killed with what it started, and the switch fails as a timeout.
// A limit that came before the helper had written down its processes proves nothing: the
// run is tried again with a longer one.
TEST(HelperTool, AHelperThatHangsIsKilledAtItsLimit) {
  ToolFixture f;
  TempDir dir;
  const auto pidFile = dir.path / "pids";
  f.helperBytes = "#!/bin/sh\nsleep 300 & echo $$ $! > '" + pidFile.string() + "'\nwait\n";
  std::vector<int> pids;
  for (auto limit = std::chrono::milliseconds(100); pids.size() != 2 && limit <= 60s; limit *= 4) {
    fs::remove(pidFile);
    auto r = mvtest::Run([&](Executor ex) -> awaitable<Result<void>> {
      HelperTool tool(ex, f.assets, limit);
      if (auto ok = co_await tool.EnsureHelperToolPresent("pac-cmd", "", ""); !ok) co_return ok;
      co_return co_await tool.On(kUrl);
    });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().IsTimeout()) << r.error().message;
    const std::string helper = f.home.installed("pac-cmd").string();
    EXPECT_EQ(r.error().message, "Unable to execute " + helper + ": " + helper + " did not end within " +
                                     DurationString(limit) + ": killed\n");
    std::istringstream written(ReadFile(pidFile));
    pids.clear();
    for (int pid; written >> pid;) pids.push_back(pid);
  }
  ASSERT_EQ(pids.size(), 2u);
  for (int pid : pids) EXPECT_TRUE(mvtest::WaitEnded(pid, 10s)) << pid;
}

// The exit's removal of the setting ends, and the exit with it, when the helper hangs.
TEST(SystemProxy, TheExitsRemovalEndsWhenTheHelperHangs) {
  ToolFixture f;
  f.helperBytes = "#!/bin/sh\nexec sleep 300\n";
  LogCapture log;
  mvtest::Run([&](Executor ex) -> awaitable<void> {
    HelperTool tool(ex, f.assets, 50ms);
    SystemProxy proxy(ex, tool, [] { return std::string(); });
    EXPECT_TRUE(co_await proxy.PrivilegeEscalation({}));
    co_await proxy.SetPAC(kUrl);
    co_await proxy.CloseAndUnsetPAC(kUrl);
    EXPECT_TRUE(proxy.isSet()) << "the removal did not happen";
  });
  const std::string helper = f.home.installed("pac-cmd").string();
  const std::string killed = "Unable to execute " + helper + ": " + helper + " did not end within 50ms: killed";
  EXPECT_TRUE(log.Contains("Unable to set system proxy: " + killed));
  EXPECT_TRUE(log.Contains("Unable to unset system proxy: " + killed));
}

// The switch over the real helper on a private desktop.
struct SwitchFixture {
  PrivateDataHome home;
  // The helper runs as a child process and inherits the variables set here, which is how it finds
  // the private keyfile.
  PrivateDesktop desktop;
  // Loads the built helper's bytes, so installing them through the asset reader yields the actual
  // program rather than a script.
  std::string helperBytes = ReadFile(MV_PAC_CMD_BIN);
  HelperTool::AssetReader assets = [this](std::string_view) -> Result<std::string> {
    return helperBytes;
  };
};

TEST(SystemProxy, SetsAndRemovesItsOwnSettingOnly) {
  SwitchFixture f;
  LogCapture log;
  mvtest::Run([&](Executor ex) -> awaitable<void> {
    HelperTool tool(ex, f.assets);
    SystemProxy proxy(ex, tool, [] { return std::string("prompt"); });
    // Nothing set yet: nothing is run, nothing is logged.
    co_await proxy.UnsetPAC(kUrl);
    // The helper is extracted by PrivilegeEscalation further down, so a file here would mean that
    // UnsetPAC had installed it.
    EXPECT_FALSE(fs::exists(f.home.installed("pac-cmd")));
    EXPECT_TRUE(log.lines().empty());

    EXPECT_TRUE(co_await proxy.PrivilegeEscalation({}));
    co_await proxy.SetPAC(kUrl);
    EXPECT_EQ(f.desktop.Get("mode"), "'auto'");
    EXPECT_EQ(f.desktop.Get("autoconfig-url"), std::string("'") + kUrl + "'");
    co_await proxy.UnsetPAC(kUrl);
    EXPECT_EQ(f.desktop.Get("mode"), "'none'");

    // Someone else's address replaced ours meanwhile: it stays, and the failure is logged.
    co_await proxy.SetPAC(kUrl);
    // Changes the address alone and leaves the mode on auto, so `show` keeps printing an address
    // after the removal has been tried.
    f.desktop.Set("autoconfig-url", "http://proxy.corp/wpad.dat");
    co_await proxy.UnsetPAC(kUrl);
    EXPECT_EQ(f.desktop.Get("autoconfig-url"), "'http://proxy.corp/wpad.dat'");
    EXPECT_TRUE(proxy.isSet()) << "a failed removal is tried again later";

    // After the exit's removal no later SetPAC takes effect.
    f.desktop.Set("mode", "none");
    co_await proxy.CloseAndUnsetPAC(kUrl);
    co_await proxy.SetPAC(kUrl);
    EXPECT_EQ(f.desktop.Get("mode"), "'none'");
  });
  EXPECT_TRUE(log.Contains("Setting system proxy"));
  EXPECT_TRUE(log.Contains(std::string("Serving PAC file at ") + kUrl));
  EXPECT_TRUE(log.Contains("Unsetting moravel as system proxy"));
  EXPECT_TRUE(log.Contains("Unset system proxy"));
  // The helper leaves a foreign address alone, so the failure comes from the check afterwards,
  // which finds `show` still printing something.
  EXPECT_TRUE(log.Contains("Unable to unset system proxy: Unexpected output http://proxy.corp/wpad.dat"));
}

TEST(SystemProxy, PrivilegeEscalationWrapsAnInstallFailure) {
  SwitchFixture f;
  std::ofstream(f.home.dir.path / "moravel") << "not a folder";
  auto r = mvtest::Run([&](Executor ex) -> awaitable<Result<void>> {
    HelperTool tool(ex, f.assets);
    SystemProxy proxy(ex, tool, [] { return std::string(); });
    co_return co_await proxy.PrivilegeEscalation({});
  });
  ASSERT_FALSE(r);
  // Each layer puts its own prefix in front: the switch, then the tool, then New. `installed("")`
  // ends in a slash, and parent_path() takes that off to give the folder itself.
  EXPECT_EQ(r.error().message, "Unable to set up pac setting tool: Unable to extract helper tool: Unable to make folder " +
                                   f.home.installed("").parent_path().string() + ": Not a directory");
}

// Serves 200 at `path` and 404 elsewhere until closed.
struct PacServer {
  std::shared_ptr<TcpListener> l;
  std::string url;
  static awaitable<PacServer> Start(Executor ex, TaskGroup& tasks) {
    PacServer s;
    s.l = *TcpListener::Listen(ex, "127.0.0.1:0");
    // A valid token that differs from the one in kUrl, so this address has our form without being
    // the current run's.
    const std::string path = "/zyxwvutsrqponmlkjihgfedcba987654/mvx.pac";
    // Built after Listen, since port 0 lets the kernel choose and the number is known once the
    // socket is bound.
    s.url = "http://127.0.0.1:" + std::to_string(s.l->port()) + path;
    http::Router mux;
    mux.Handle(path, [](http::ResponseWriter& w, http::Request&) -> awaitable<void> {
      (void)co_await w.Write(std::string_view("function FindProxyForURL(u, h) { return \"DIRECT\"; }"));
    });
    // The task holds its own reference to the listener and its own router, so it does not depend
    // on the returned value. It ends when the listener is closed.
    tasks.Spawn([l = s.l, mux]() -> awaitable<void> { (void)co_await http::Serve(l, mux.AsHandler()); });
    co_return s;
  }
};

TEST(SystemProxy, OwnPacUrlFormGivesItsPort) {
  const std::string token = "abcdefghijklmnopqrstuvwxyz012345";
  const struct {
    std::string url;
    std::optional<int> port;
  } cases[] = {
      {"http://127.0.0.1:19182/" + token + "/mvx.pac", 19182},
      {"http://127.0.0.1:1/" + token + "/mvx.pac", 1},
      {"http://127.0.0.1:65535/" + token + "/mvx.pac", 65535},
      {"http://127.0.0.1:65536/" + token + "/mvx.pac", std::nullopt},
      {"http://127.0.0.1:0/" + token + "/mvx.pac", std::nullopt},
      {"http://127.0.0.1:123456/" + token + "/mvx.pac", std::nullopt},
      {"http://127.0.0.1:+80/" + token + "/mvx.pac", std::nullopt},
      {"http://127.0.0.1:/" + token + "/mvx.pac", std::nullopt},
      {"http://127.0.0.1:80/" + token.substr(1) + "/mvx.pac", std::nullopt},
      {"http://127.0.0.1:80/" + token + "x/mvx.pac", std::nullopt},
      {"http://127.0.0.1:80/ABCDEFGHIJKLMNOPQRSTUVWXYZ012345/mvx.pac", std::nullopt},
      {"http://127.0.0.1:80/" + token + "/mvx.pac?x", std::nullopt},
      {"https://127.0.0.1:80/" + token + "/mvx.pac", std::nullopt},
      {"http://localhost:80/" + token + "/mvx.pac", std::nullopt},
      {"http://127.0.0.1:80/" + token + "/proxy.pac", std::nullopt},
  };
  // The port has to be a plain number from 1 to 65535: 0, 65536, an empty port and "+80" give no
  // value. The token is refused at 31 characters, at 33 and in upper case, and so is any other
  // scheme, host, file name or a query.
  for (const auto& c : cases) EXPECT_EQ(OwnPacUrlPort(c.url), c.port) << c.url;
}

TEST(SystemProxy, ClearStalePACRemovesOnlyAnUnservedAddressOfOurs) {
  SwitchFixture f;
  struct Case {
    std::string name;
    // A function, because some addresses need the server's port, which is known only after it has
    // started inside the loop.
    std::function<std::string(const PacServer&)> setting;
    bool removed;
  } cases[] = {
      // Port 1 on loopback: nothing listens there.
      {"ours, nothing serves it", [](const PacServer&) { return std::string("http://127.0.0.1:1/abcdefghijklmnopqrstuvwxyz012345/mvx.pac"); }, true},
      {"ours, but the server answers another path",
       [](const PacServer& s) { return "http://127.0.0.1:" + std::to_string(s.l->port()) + "/abcdefghijklmnopqrstuvwxyz012345/mvx.pac"; }, true},
      {"a running client's", [](const PacServer& s) { return s.url; }, false},
      {"this run's", [](const PacServer&) { return std::string(kUrl); }, false},
      {"another program's", [](const PacServer&) { return std::string("http://127.0.0.1:1/proxy.pac"); }, false},
      {"upper-case token", [](const PacServer&) { return std::string("http://127.0.0.1:1/ABCDEFGHIJKLMNOPQRSTUVWXYZ012345/mvx.pac"); }, false},
  };
  // The cases share one desktop, so each writes both the address and the mode and does not rely on
  // what the previous case left. An answer alone does not keep a setting: the second case reaches
  // the running server but gets 404 for its path and is removed, while the third gets 200 and
  // stays.
  for (const auto& c : cases) {
    LogCapture log;
    // Kept outside the task because the log check after the loop needs the address.
    std::string setting;
    mvtest::Run([&](Executor ex) -> awaitable<void> {
      TaskGroup tasks(ex);
      auto server = co_await PacServer::Start(ex, tasks);
      setting = c.setting(server);
      f.desktop.Set("autoconfig-url", setting);
      f.desktop.Set("mode", "auto");
      HelperTool tool(ex, f.assets);
      SystemProxy proxy(ex, tool, [] { return std::string(); });
      co_await proxy.ClearStalePAC(kUrl, std::chrono::seconds(5));
      // Closing the listener lets the serving task finish, and the group is waited for while the
      // loop can still run it.
      server.l->Close();
      co_await tasks.CancelAndWait();
    });
    EXPECT_EQ(f.desktop.Get("mode"), c.removed ? "'none'" : "'auto'") << c.name;
    // The message has to appear exactly when the setting was removed; a kept setting must not log
    // it.
    EXPECT_EQ(log.Contains("Removed the system proxy setting " + setting + " left by an earlier run"), c.removed)
        << c.name;
  }
}

}  // namespace
