// The driver of the system-proxy helper program: installs the helper the client carries
// (pac-cmd, tools/pac-cmd/) and runs it with "on URL", "off URL" and "show", checking what the
// system shows afterwards. One per process; loop thread. Each run waits for the helper on a
// thread of the driver's own, under the driver's lock.
#pragma once

#include "base/error.hpp"
#include "base/loop.hpp"
#include "base/sync.hpp"
#include "base/time.hpp"
#include "sysproxy/exec_installer.hpp"

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mv {

// Where the resource archive holds this build's helper.
inline constexpr std::string_view kPacHelperAsset = "helpers/pac-cmd";

// How long one run of the helper may take. It runs under the driver's lock: a helper that
// hangs would hold up every later switch, the exit's removal of the setting included.
inline constexpr Duration kHelperRunLimit = std::chrono::seconds(10);

class HelperTool {
 public:
  // The embedded helper's bytes by asset name (the resource archive's Get).
  using AssetReader = std::function<Result<std::string>(std::string_view name)>;

  // A run still going at `runLimit` is killed, and fails with an error of kind timeout.
  HelperTool(Executor ex, AssetReader assets, Duration runLimit = kHelperRunLimit);
  ~HelperTool();
  HelperTool(const HelperTool&) = delete;
  HelperTool& operator=(const HelperTool&) = delete;

  // Installs the helper under `name`; the prompt and icon path are not used (nothing asks
  // for administrator rights here).
  awaitable<Result<void>> EnsureHelperToolPresent(std::string name, std::string prompt,
                                                  std::string iconPath);
  // Run the helper with "on"/"off" and `url`, then check that the system shows `url` or
  // nothing.
  awaitable<Result<void>> On(std::string url);
  awaitable<Result<void>> Off(std::string url);
  // What "show" prints: the script addresses in effect, one a line.
  awaitable<Result<std::string>> Show();

 private:
  awaitable<Result<void>> switchTo(std::string_view direction, std::string url);
  Result<void> run(const std::vector<std::string>& command) const;
  Result<void> verify(const std::string& url) const;
  Result<std::string> show() const;

  AssetReader assets_;
  Duration runLimit_;
  std::optional<Exec> helper_;
  AsyncMutex lock_;
  asio::thread_pool pool_{1};
};

}  // namespace mv
