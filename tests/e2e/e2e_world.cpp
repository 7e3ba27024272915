#include "e2e_world.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>
#include "test_paths.hpp"
#include "support/posix_regex.hpp"

namespace mvtest::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Whether a loopback listener could take `port` now.
bool Bindable(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace

// Drawn below the kernel's range of automatic ports (32768 and up): a port the kernel handed
// out there could be taken again, before the client binds it, by any socket bound to port 0
// meanwhile (a connection's source port, another test's web UI).
int FreePort() {
  static std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int port = pick(random);
    if (Bindable(port)) return port;
  }
  return 0;
}

namespace {

// Single quotes for the shell: the paths are the test's own temporary ones.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

int Shell(const std::string& cmd) { return std::system(cmd.c_str()); }

}  // namespace

World::World(WorldOptions options) : opt_(std::move(options)) {
  if (!startService() || !startClient()) return;
}

// Paths joined as paths: GCC 12 warns falsely (-Warray-bounds) on `std::string(literal) +
// literal` once it is inlined into this file's functions.
std::string DeploymentFile(const char* name) { return (fs::path(MV_TEST_DEPLOYMENT_DIR) / name).string(); }

std::string OriginCaOption() {
  return "--cacert " + Quote(DeploymentFile("origin-ca.crt"));
}

World::~World() {
  // SIGTERM first so both can end cleanly; Child kills whatever is left.
  for (auto* c : {client_.get(), service_.get()}) {
    if (!c) continue;
    c->Signal(SIGTERM);
    c->Wait(10s);
  }
}

bool World::startService() {
  const fs::path state = dir_.path / "state";
  std::vector<std::string> argv{
      MV_REFSERVICE_BIN, "--deployment", MV_TEST_DEPLOYMENT_DIR, "--state", state.string(),
      "--front", "127.0.0.1:0", "--front", "127.0.0.1:0", "--origin-listen", "127.0.0.1:0",
      "--origin", "*=origin"};
  argv.insert(argv.end(), opt_.serviceArgs.begin(), opt_.serviceArgs.end());
  service_ = std::make_unique<Child>(std::move(argv));
  // The ready line names every address the service listens on.
  if (!service_->WaitForOutput("ready:", 30s)) {
    why_ = "service not ready:\n" + service_->output();
    return false;
  }
  const std::string out = service_->output();
  for (const auto& m : mv::test::ReSearchAll(out, "front=([0-9.]+:[0-9]+)")) fronts_.push_back(m[1]);
  if (!fronts_.empty()) frontAddr_ = fronts_.front();
  if (auto m = mv::test::ReSearch(out, "origin=([0-9.]+:[0-9]+)")) originAddr_ = (*m)[1];
  if (frontAddr_.empty()) {
    why_ = "no front address in the ready line:\n" + out;
    return false;
  }
  return true;
}

bool World::startClient() {
  // The product's resources, with a config.json for this world.
  const fs::path root = dir_.path / "resources";
  fs::create_directories(root);
  const std::string product = (fs::path(MV_BUILD_DIR) / "resources" / "resources.tar").string();
  if (Shell("tar -xf " + Quote(product) + " -C " + Quote(root.string())) != 0) {
    why_ = "cannot unpack " + product;
    return false;
  }
  httpAddr_ = "127.0.0.1:" + std::to_string(FreePort());
  socksAddr_ = "127.0.0.1:" + std::to_string(FreePort());
  // Every front, in order, so that the control requests fall over to the next one.
  std::string meek;
  for (const auto& f : fronts_) meek += (meek.empty() ? "\"https://" : ", \"https://") + f + ",api.moravel.test\"";
  std::ofstream(root / "config.json")
      << "{\n  \"httpAddr\": \"" << httpAddr_ << "\",\n  \"socksAddr\": \"" << socksAddr_
      << "\",\n  \"accountCtrlUrl\": \"https://api.moravel.test\",\n  \"accountCtrlMeek\": ["
      << meek << "],\n  \"proxyCtrlUrl\": \"https://api.moravel.test\",\n  \"proxyCtrlMeek\": ["
      << meek << "],\n  \"updateCtrlUrl\": \"https://api.moravel.test\",\n  \"updateCtrlMeek\": ["
      << meek << "],\n  \"trackingID\": \"UA-00000000-1\"\n}\n";
  const fs::path archive = dir_.path / "client.tar";
  // Regular files only, without "./", as the product's archive holds them.
  if (Shell("cd " + Quote(root.string()) + " && find . -type f -printf '%P\\n' | LC_ALL=C sort > " +
            Quote((dir_.path / "names").string()) + " && tar --format=ustar -cf " +
            Quote(archive.string()) + " -T " + Quote((dir_.path / "names").string())) != 0) {
    why_ = "cannot pack the client's archive";
    return false;
  }

  const fs::path home = dir_.path / "home";
  fs::create_directories(home);
  if (!opt_.appData.empty()) std::ofstream(home / ".moravel2.conf") << opt_.appData;
  launchClient();
  return true;
}

void World::launchClient() {
  const fs::path home = dir_.path / "home";
  // Pages the client opens (low credit at a connect) are written down, not shown on the
  // desktop of whoever runs the tests.
  const fs::path bin = dir_.path / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (dir_.path / "opened").string() << "'\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  std::map<std::string, std::string> env{
      {"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
      {"HOME", home.string()},
      {"XDG_DATA_HOME", (home / ".local/share").string()},
      {"SSL_CERT_FILE", DeploymentFile("front-ca.crt")},
      // The system proxy the client sets goes to a GSettings keyfile of the world's own.
      {"XDG_CONFIG_HOME", configHome().string()},
      {"GSETTINGS_BACKEND", "keyfile"},
      {"XDG_CURRENT_DESKTOP", "GNOME"}};
  for (const auto& [k, v] : opt_.clientEnv) env.insert_or_assign(k, v);  // the test's own win
  const std::string program = opt_.clientProgram.empty() ? MV_CLIENT_WITH_ARCHIVE_BIN : opt_.clientProgram;
  std::vector<std::string> argv{program, (dir_.path / "client.tar").string()};
  if (!opt_.tray) argv.push_back("-cmd");
  client_ = std::make_unique<Child>(std::move(argv), std::move(env));
}

void World::RestartClient() { launchClient(); }

std::string World::OpenedUrls() const {
  std::ifstream in(dir_.path / "opened");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool World::WaitClientStarted() {
  // The signal watcher starts once every start-up step has succeeded.
  const bool started = client_->WaitForSignalHandler(SIGTERM, 30s);
  if (!started || client_->output().find("client init error") != std::string::npos) {
    why_ = "client did not start:\n" + client_->output();
    return false;
  }
  return true;
}

std::string World::Curl(const std::string& args, int* status) const {
  const std::string cmd = "HOME=" + Quote(dir_.path.string()) + " curl -sS --max-time 20 --cacert " +
                          Quote(DeploymentFile("front-ca.crt")) + " " + args;
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  const int rc = pclose(p);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

std::string World::ProxyAdmin(const std::string& query) const {
  const std::string url = "https://" + frontAddr_ + "/_admin/proxies" + (query.empty() ? "" : "?" + query);
  return Curl("-X " + std::string(query.empty() ? "GET" : "POST") +
              " -H 'Host: meek.moravel.test' " + Quote(url));
}

std::string World::AppData() const {
  std::ifstream in(dir_.path / "home" / ".moravel2.conf");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

namespace {
int Count(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}
}  // namespace

bool World::WaitClientLog(const std::string& text, int count, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (Count(client_->output(), text) >= count) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

int World::StreamsTo(const std::string& target) {
  return Count(service_->output(), "stream to " + target + " ");
}

}  // namespace mvtest::e2e
