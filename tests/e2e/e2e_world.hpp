// The end-to-end world: the reference service and a client started as real processes on
// loopback ports chosen by the system, each with a fresh state directory or home, torn down
// (killed if need be) when the world goes away, whatever the test's outcome.
#pragma once

#include "support/child.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace mvtest::e2e {

// A loopback port that was free a moment ago.
int FreePort();

class World {
 public:
  // Starts the service and waits for its ready line; then builds the client's archive
  // (the product's resources with a config.json naming the service's fronts and free
  // local proxy ports) and starts the client. Check ok() and why() afterwards.
  World();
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
  const std::filesystem::path& dir() const { return dir_.path; }

  // Waits until the client has finished its start-up (it then watches for signals), or
  // has ended with an error.
  bool WaitClientStarted();

  // Runs `curl` with `args` (a fresh home, the front CA trusted), returns its standard
  // output, and its exit status in `status`.
  std::string Curl(const std::string& args, int* status = nullptr) const;
  // The service's proxy admin view (JSON counters and listeners); `query` "stop=N" or
  // "start=N" stops or starts proxy listener N first (to kill a proxy mid-transfer).
  std::string ProxyAdmin(const std::string& query = "") const;

 private:
  bool startService();
  bool startClient();

  TempDir dir_;
  std::unique_ptr<Child> service_;
  std::unique_ptr<Child> client_;
  std::string frontAddr_, httpAddr_, socksAddr_;
  std::string why_;
};

}  // namespace mvtest::e2e
