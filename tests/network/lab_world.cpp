#include "lab_world.hpp"

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>
#include "support/posix_regex.hpp"
#include "test_paths.hpp"

namespace mvtest::network {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The end of a program's output, where what went wrong is.
std::string Tail(const std::string& out) {
  constexpr std::size_t kShown = 4000;
  return out.size() <= kShown ? out : "..." + out.substr(out.size() - kShown);
}

int Count(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

bool IsOriginPattern(const std::string& body, std::size_t n) {
  if (body.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (static_cast<std::uint8_t>(body[i]) != i % 251) return false;
  }
  return true;
}

int PortOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

LabWorld::LabWorld(NetLab& lab) : lab_(lab) {
  if (startService()) reader_ = std::jthread([this](std::stop_token stop) { readOutputs(stop); });
}

LabWorld::~LabWorld() {
  reader_.request_stop();
  if (reader_.joinable()) reader_.join();
  // SIGTERM first so both can end cleanly; Child kills whatever is left.
  for (auto* c : {client_.get(), service_.get()}) {
    if (!c) continue;
    c->Signal(SIGTERM);
    c->Wait(10s);
  }
}

void LabWorld::readOutputs(std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      std::lock_guard lock(children_);
      for (Child* c : {service_.get(), client_.get()}) {
        if (!c) continue;
        // Each call takes what one read gives: read until nothing more comes.
        for (std::size_t seen = c->output().size(), now; (now = c->output().size()) != seen;) seen = now;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
}

bool LabWorld::startService(const std::vector<std::string>& fronts) {
  const fs::path deployment = dir_.path / "deployment";
  if (!fs::exists(deployment) && !lab_.MakeDeployment(deployment, &why_)) return false;
  const std::string host = NetLab::kServerAddr;
  const std::string any = host + ":0";
  std::vector<std::string> argv{MV_REFSERVICE_BIN, "--deployment", deployment.string(), "--state",
                                (dir_.path / "state").string()};
  for (const auto& f : fronts.empty() ? std::vector<std::string>{any, any} : fronts) {
    argv.insert(argv.end(), {"--front", f});
  }
  argv.insert(argv.end(), {"--origin-listen", any, "--origin", "*=origin", "--proxy-listen", host});
  auto service = std::make_unique<Child>(lab_.In(NetLab::Host::server, argv));
  if (!service->WaitForOutput("ready:", 30s)) {
    why_ = "service not ready:\n" + Tail(service->output());
    std::lock_guard lock(children_);
    service_ = std::move(service);
    return false;
  }
  const std::string out = service->output();
  fronts_.clear();
  proxies_.clear();
  for (const auto& m : mv::test::ReSearchAll(out, "front=([0-9.]+:[0-9]+)")) fronts_.push_back(m[1]);
  for (const auto& m : mv::test::ReSearchAll(out, "proxy=([0-9.]+:[0-9]+)")) proxies_.push_back(m[1]);
  {
    std::lock_guard lock(children_);
    service_ = std::move(service);
  }
  if (fronts_.empty() || proxies_.empty()) {
    why_ = "no front or proxy address in the ready line:\n" + Tail(out);
    return false;
  }
  return true;
}

bool LabWorld::StopService() {
  std::lock_guard lock(children_);
  if (!service_) return false;
  service_->Signal(SIGTERM);
  return service_->Wait(10s) >= 0;
}

bool LabWorld::StartServiceAgain() {
  const auto fronts = fronts_;
  return startService(fronts);
}

std::string LabWorld::ClientOutput() {
  std::lock_guard lock(children_);
  return client_ ? client_->output() : std::string();
}

std::string LabWorld::StatusJson() {
  const auto ui = mv::test::ReSearch(ClientOutput(), R"(web UI at (http://127\.0\.0\.1:[0-9]+/[0-9a-z]{32}/))");
  if (!ui) return {};
  return Curl("--max-time 10 " + Quote((*ui)[1] + "status/json"));
}

bool LabWorld::RestartService() {
  {
    std::lock_guard lock(children_);
    if (!service_) return false;
    service_->Signal(SIGKILL);
    service_->Wait(10s);
  }
  const auto fronts = fronts_;
  return startService(fronts);
}

bool LabWorld::StartClient(std::map<std::string, std::string> extraEnv) {
  if (!ok()) return false;
  // The product's resources, with a config.json for this world; the certificates packed in
  // them are the build's, whose CAs issued the lab's.
  const fs::path root = dir_.path / "resources";
  fs::create_directories(root);
  const std::string product = (fs::path(MV_BUILD_DIR) / "resources" / "resources.tar").string();
  if (std::system(("tar -xf " + Quote(product) + " -C " + Quote(root.string())).c_str()) != 0) {
    why_ = "cannot unpack " + product;
    return false;
  }
  // Every front, in order, so that the control requests fall over to the next one.
  std::string meek;
  for (const auto& f : fronts_) meek += (meek.empty() ? "\"https://" : ", \"https://") + f + ",api.moravel.test\"";
  std::ofstream(root / "config.json")
      << "{\n  \"httpAddr\": \"" << kHttpProxy << "\",\n  \"socksAddr\": \"" << kSocksProxy
      << "\",\n  \"accountCtrlUrl\": \"https://api.moravel.test\",\n  \"accountCtrlMeek\": ["
      << meek << "],\n  \"proxyCtrlUrl\": \"https://api.moravel.test\",\n  \"proxyCtrlMeek\": ["
      << meek << "],\n  \"updateCtrlUrl\": \"https://api.moravel.test\",\n  \"updateCtrlMeek\": ["
      << meek << "],\n  \"trackingID\": \"UA-00000000-1\"\n}\n";
  const fs::path archive = dir_.path / "client.tar";
  // Regular files only, without "./", as the product's archive holds them.
  const std::string names = (dir_.path / "names").string();
  if (std::system(("cd " + Quote(root.string()) + " && find . -type f -printf '%P\\n' | LC_ALL=C sort > " +
                   Quote(names) + " && tar --format=ustar -cf " + Quote(archive.string()) + " -T " +
                   Quote(names))
                      .c_str()) != 0) {
    why_ = "cannot pack the client's archive";
    return false;
  }

  const fs::path home = dir_.path / "home";
  fs::create_directories(home);
  // Pages the client opens are written down, not shown on anyone's desktop.
  const fs::path bin = dir_.path / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (dir_.path / "opened").string() << "'\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  std::map<std::string, std::string> env{
      {"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
      {"HOME", home.string()},
      {"XDG_DATA_HOME", (home / ".local/share").string()},
      {"SSL_CERT_FILE", (dir_.path / "deployment" / "front-ca.crt").string()},
      // The system proxy the client sets goes to a GSettings keyfile of the world's own.
      {"XDG_CONFIG_HOME", (dir_.path / "config").string()},
      {"GSETTINGS_BACKEND", "keyfile"},
      {"XDG_CURRENT_DESKTOP", "GNOME"}};
  env.merge(extraEnv);
  std::lock_guard lock(children_);
  client_ = std::make_unique<Child>(
      lab_.In(NetLab::Host::client, {MV_CLIENT_WITH_ARCHIVE_BIN, archive.string(), "-cmd"}), std::move(env));
  return true;
}

bool LabWorld::WaitConnected(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  {
    std::lock_guard lock(children_);
    if (!client_) return false;
    // The signal watcher starts once every start-up step has succeeded.
    if (!client_->WaitForSignalHandler(SIGTERM, limit) ||
        client_->output().find("client init error") != std::string::npos) {
      why_ = "client did not start:\n" + Tail(client_->output());
      return false;
    }
  }
  while (ActiveCarrier().empty()) {
    if (std::chrono::steady_clock::now() >= until) {
      std::lock_guard lock(children_);
      why_ = "client got no tunnel:\n" + Tail(client_->output());
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string LabWorld::ActiveCarrier() {
  std::lock_guard lock(children_);
  if (!client_) return {};
  const auto all = mv::test::ReSearchAll(client_->output(), R"(\[([^] ]+)\] tunnel established)");
  return all.empty() ? std::string() : all.back()[1];
}

std::string LabWorld::Curl(const std::string& args, int* status) const {
  return lab_.Shell(NetLab::Host::client, "HOME=" + Quote(dir_.path.string()) + " curl -sS " + args, status);
}

int LabWorld::StreamsTo(const std::string& target) {
  std::lock_guard lock(children_);
  return Count(service_->output(), "stream to " + target + " ");
}

std::string LabWorld::FrontCaPem() const {
  std::ifstream in(dir_.path / "deployment" / "front-ca.crt");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string LabWorld::WebUiBase() {
  std::lock_guard lock(children_);
  if (!client_) return {};
  const auto all = mv::test::ReSearchAll(client_->output(), R"(web UI at (http://[^ ]+/)payment/purchase)");
  return all.empty() ? std::string() : all.back()[1];
}

void LabWorld::SignalClient(int signo) {
  std::lock_guard lock(children_);
  if (client_) client_->Signal(signo);
}

bool LabWorld::StopClient() {
  std::lock_guard lock(children_);
  if (!client_) return false;
  client_->Signal(SIGTERM);
  const int status = client_->Wait(std::chrono::seconds(30));
  if (status != 0) why_ = "the client did not end well (" + std::to_string(status) + "):\n" + Tail(client_->output());
  return status == 0;
}

}  // namespace mvtest::network
