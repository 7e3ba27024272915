#include "sysproxy/helper_tool.hpp"

#include "base/log.hpp"
#include "platform/run_program.hpp"
#include "base/blocking_call.hpp"

namespace mv {

namespace {

constexpr std::string_view kWhiteSpace = " \t\r\n\v\f";

std::string_view TrimSpace(std::string_view s) {
  const auto first = s.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kWhiteSpace) - first + 1);
}

std::string ExitText(int status) { return Sprintf("exit status %d", status); }

// The check of what "show" printed after a switch, for `url` (empty: nothing may be shown).
Result<void> VerifyShown(const std::string& output, const std::string& url) {
  if (url.empty()) {
    if (!output.empty()) return Fail(Error::Other(Sprintf("Unexpected output %s", output)));
    return {};
  }
  std::string_view rest = output;
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    const std::string_view trimmed = TrimSpace(line);
    if (!trimmed.empty() && trimmed != url) return Fail(Error::Other(Sprintf("Unexpected output %s", line)));
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return {};
}

}  // namespace

HelperTool::HelperTool(Executor ex, AssetReader assets, Duration runLimit)
    : assets_(std::move(assets)), runLimit_(runLimit), lock_(std::move(ex)) {}

HelperTool::~HelperTool() { pool_.join(); }

awaitable<Result<void>> HelperTool::EnsureHelperToolPresent(std::string name, std::string, std::string) {
  auto guard = co_await lock_.Lock();
  // One helper per build on this platform: the processor it runs on is the build's.
  auto bytes = assets_(kPacHelperAsset);
  if (!bytes) co_return Fail(Error::Other(Sprintf("Unable to access pac asset: %v", bytes.error())));
  helper_.reset();
  // The lambdas are named: GCC 12 destroys a lambda or braced temporary in a co_await
  // expression twice, and these own strings.
  auto install = [data = std::move(*bytes), name]() { return New(data, name); };
  auto exec = co_await BlockingCall(pool_, std::move(install));
  if (!exec) co_return Fail(Error::Other(Sprintf("Unable to extract helper tool: %v", exec.error())));
  helper_ = std::move(*exec);
  co_return Result<void>{};
}

awaitable<Result<void>> HelperTool::On(std::string url) { return switchTo("on", std::move(url)); }

awaitable<Result<void>> HelperTool::Off(std::string url) { return switchTo("off", std::move(url)); }

awaitable<Result<void>> HelperTool::switchTo(std::string_view direction, std::string url) {
  auto guard = co_await lock_.Lock();
  if (!helper_) co_return Fail(Error::Other("call EnsureHelperToolPresent() first"));
  auto command = helper_->Command({std::string(direction), url});
  auto runAndVerify = [this, command, url]() -> Result<void> {
    if (auto r = run(command); !r) return r;
    // Both directions check against the same address: after "on" the system shows it (or
    // nothing), after "off" nothing (or still it); another address is a failure.
    return verify(url);
  };
  co_return co_await BlockingCall(pool_, std::move(runAndVerify));
}

awaitable<Result<std::string>> HelperTool::Show() {
  auto guard = co_await lock_.Lock();
  if (!helper_) co_return Fail(Error::Other("call EnsureHelperToolPresent() first"));
  auto work = [this]() { return show(); };
  co_return co_await BlockingCall(pool_, std::move(work));
}

Result<void> HelperTool::run(const std::vector<std::string>& command) const {
  auto ran = platform::RunProgram(command, runLimit_);
  if (!ran || ran->exitStatus != 0) {
    const std::string why = ran ? ExitText(ran->exitStatus) : ran.error().message;
    Error e = Error::Other(
        Sprintf("Unable to execute %v: %s\n%s", helper_->Filename, why, ran ? ran->output : std::string()));
    if (!ran) e.kind = ran.error().kind;  // a helper killed at the limit timed out
    return Fail(std::move(e));
  }
  Log("Command %v output %v", helper_->Filename, ran->output);
  return {};
}

Result<std::string> HelperTool::show() const {
  auto ran = platform::RunProgramStdout(helper_->Command({"show"}), runLimit_);
  if (!ran) return Fail(ran.error());
  if (ran->exitStatus != 0) return Fail(Error::Other(ExitText(ran->exitStatus)));
  return std::move(ran->output);
}

Result<void> HelperTool::verify(const std::string& url) const {
  auto output = show();
  if (!output) return Fail(output.error());
  Log("Command %v output %v", helper_->Filename, *output);
  return VerifyShown(*output, url);
}

}  // namespace mv
