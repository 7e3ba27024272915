// The end-to-end world: the reference service and a client started as real processes on
// loopback ports chosen by the system, each with a fresh state directory or home, torn down
// (killed if need be) when the world goes away, whatever the test's outcome.
#pragma once

#include "support/child.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <chrono>
#include <string>
#include <vector>

namespace mvtest::e2e {

// A loopback port that was free a moment ago.
int FreePort();

// curl's option that trusts the deployment's origin CA, which issues the certificates of
// the HTTPS sites the service's origin stands in for.
std::string OriginCaOption();

struct WorldOptions {
  // More arguments for the service ("--front-fail", "0=503" ...).
  std::vector<std::string> serviceArgs;
  // The client's app-data file before its first start; empty: none.
  std::string appData;
  // Start the client in tray mode (without -cmd), with these variables added to its
  // environment (DISPLAY ...).
  bool tray = false;
  std::map<std::string, std::string> clientEnv;
  // The client program to run over the world's archive; empty: the build's
  // client_with_archive. (Update tests run a copy that the update may replace.)
  std::string clientProgram;
};

class World {
 public:
  // Starts the service and waits for its ready line; then builds the client's archive
  // (the product's resources with a config.json naming the service's fronts and free
  // local proxy ports) and starts the client. Check ok() and why() afterwards.
  explicit World(WorldOptions options = {});
  ~World();

  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }

  Child& service() { return *service_; }
  Child& client() { return *client_; }
  // As the client's config.json names them.
  const std::string& httpProxy() const { return httpAddr_; }
  const std::string& socksProxy() const { return socksAddr_; }
  // The first front's address, from the service's ready line.
  const std::string& frontAddr() const { return frontAddr_; }
  // The service's built-in origin (not a listed name).
  const std::string& originAddr() const { return originAddr_; }
  const std::filesystem::path& dir() const { return dir_.path; }
  // The client's desktop settings: GSettings on the keyfile backend under this directory
  // (XDG_CONFIG_HOME), never the settings of whoever runs the tests.
  std::filesystem::path configHome() const { return dir_.path / "config"; }
  // The addresses the client asked the desktop to open in a browser, one a line (it runs
  // a stand-in xdg-open that writes them down).
  std::string OpenedUrls() const;
  // Starts another client with the same archive, home and desktop settings (after the
  // last one ended); check WaitClientStarted afterwards.
  void RestartClient();

  // Waits until the client has finished its start-up (it then watches for signals), or
  // has ended with an error.
  bool WaitClientStarted();

  // Runs `curl` with `args` (a fresh home, the front CA trusted), returns its standard
  // output, and its exit status in `status`.
  std::string Curl(const std::string& args, int* status = nullptr) const;
  // The service's proxy admin view (JSON counters and listeners); `query` "stop=N" or
  // "start=N" stops or starts proxy listener N first (to kill a proxy mid-transfer).
  std::string ProxyAdmin(const std::string& query = "") const;
  // The client's app-data file as it is now.
  std::string AppData() const;
  // Waits until the client's log holds `text` `count` times.
  bool WaitClientLog(const std::string& text, int count = 1,
                     std::chrono::milliseconds limit = std::chrono::seconds(30));
  // How often the service logged a tunnel stream to `target` ("www.youtube.com:80").
  int StreamsTo(const std::string& target);

 private:
  bool startService();
  bool startClient();
  void launchClient();
  WorldOptions opt_;

  TempDir dir_;
  std::unique_ptr<Child> service_;
  std::unique_ptr<Child> client_;
  std::string frontAddr_, originAddr_, httpAddr_, socksAddr_;
  std::vector<std::string> fronts_;
  std::string why_;
};

}  // namespace mvtest::e2e
