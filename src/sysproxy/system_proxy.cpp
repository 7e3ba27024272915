#include "sysproxy/system_proxy.hpp"

#include "base/log.hpp"

#include <vector>

namespace mv {

SystemProxy::SystemProxy(Executor ex, HelperTool& tool, std::function<std::string()> setupPrompt)
    : tool_(tool), setupPrompt_(std::move(setupPrompt)), lock_(std::move(ex)) {}

awaitable<Result<void>> SystemProxy::PrivilegeEscalation(std::span<const std::byte>) {
  auto r = co_await tool_.EnsureHelperToolPresent(kPacHelperName, setupPrompt_(), "");
  if (!r) co_return Fail(Error::Other(Sprintf("Unable to set up pac setting tool: %s", r.error())));
  co_return Result<void>{};
}

awaitable<void> SystemProxy::SetPAC(std::string url) {
  auto guard = co_await lock_.Lock();
  if (closed_) co_return;
  Log("Setting system proxy");
  Log("Serving PAC file at %v", url);
  if (auto r = co_await tool_.On(url); !r) Log("Unable to set system proxy: %s", r.error());
  // Even a failed "on" may have changed the setting half-way; the removal must try.
  set_ = true;
}

awaitable<void> SystemProxy::UnsetPAC(std::string url) {
  auto guard = co_await lock_.Lock();
  if (!set_) co_return;
  Log("Unsetting moravel as system proxy");
  if (auto r = co_await tool_.Off(url); !r) {
    Log("Unable to unset system proxy: %s", r.error());
    co_return;
  }
  Log("Unset system proxy");
  set_ = false;
}

awaitable<void> SystemProxy::CloseAndUnsetPAC(std::string url) {
  closed_ = true;
  co_await UnsetPAC(std::move(url));
}

awaitable<void> SystemProxy::ClearStalePAC(std::string thisRunUrl, Duration probeLimit) {
  auto guard = co_await lock_.Lock();
  if (auto r = co_await tool_.EnsureHelperToolPresent(kPacHelperName, setupPrompt_(), ""); !r) {
    Log("Unable to check the system proxy setting: %s", r.error());
    co_return;
  }
  auto shown = co_await tool_.Show();
  if (!shown) {
    Log("Unable to check the system proxy setting: %s", shown.error());
    co_return;
  }
  std::vector<std::string> stale;
  std::string_view rest = *shown;
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    if (line == thisRunUrl || !OwnPacUrlPort(line)) continue;
    if (!co_await PacStillServed(std::string(line), probeLimit)) stale.emplace_back(line);
  }
  for (const auto& url : stale) {
    if (auto r = co_await tool_.Off(url); !r) {
      Log("Unable to remove the system proxy setting %s left by an earlier run: %s", url, r.error());
      continue;
    }
    Log("Removed the system proxy setting %s left by an earlier run that ended without removing it", url);
  }
}

}  // namespace mv
