// The system proxy switch: points the desktop's automatic proxy configuration at the web UI's
// PAC script while the backend is connected, and removes it again, through the helper
// program. Only a setting this process made is removed. Loop thread.
#pragma once

#include "base/loop.hpp"
#include "base/sync.hpp"
#include "sysproxy/helper_tool.hpp"
#include "sysproxy/stale_pac.hpp"

#include <cstddef>
#include <functional>
#include <span>
#include <string>

namespace mv {

// The name the helper is installed under.
inline constexpr const char* kPacHelperName = "pac-cmd";

class SystemProxy {
 public:
  // `setupPrompt` gives the text a prompt for the helper's set-up would show.
  SystemProxy(Executor ex, HelperTool& tool, std::function<std::string()> setupPrompt);

  // Installs the helper (anew when its file differs). The icon is not used: no
  // administrator rights are asked for.
  awaitable<Result<void>> PrivilegeEscalation(std::span<const std::byte> icon);
  // Turns the setting on; failures are logged. Does nothing once closed.
  awaitable<void> SetPAC(std::string url);
  // Turns it off when this process turned it on; failures are logged and a later call
  // tries again.
  awaitable<void> UnsetPAC(std::string url);
  // For the exit: no SetPAC takes effect after this is called (one waiting for the lock
  // included), then the setting is removed as UnsetPAC does.
  awaitable<void> CloseAndUnsetPAC(std::string url);

  // At start, before anything else changes the setting: a PAC URL of this client's form
  // that is not `thisRunUrl` and that nothing serves any more was left by a run that ended
  // without cleaning up; it is switched off. Another program's address, or that of a
  // client still running, stays.
  awaitable<void> ClearStalePAC(std::string thisRunUrl, Duration probeLimit = kStalePacProbeLimit);

  // This process has turned the setting on and not yet off.
  bool isSet() const { return set_; }

 private:
  HelperTool& tool_;
  std::function<std::string()> setupPrompt_;
  AsyncMutex lock_;
  bool set_ = false;
  bool closed_ = false;
};

}  // namespace mv
