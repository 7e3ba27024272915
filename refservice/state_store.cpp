/*
 * Loads the whole state from one JSON file at start and afterwards replaces it as a whole. A
 * change means building a complete ServiceState, usually from a copy of get(), since Commit drops
 * whatever the new one leaves out.
 */
#include "refservice/state_store.hpp"

#include "platform/private_file.hpp"

#include <filesystem>
#include <system_error>

namespace mv::refsvc {

Result<std::unique_ptr<StateStore>> StateStore::Open(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail(Error::Other("create state directory " + dir + ": " + ec.message()));
  std::string path = (std::filesystem::path(dir) / "state.json").string();
  auto content = platform::OpenPrivateFile(path);
  if (!content) return Fail(content.error());
  ServiceState state;
  // An empty or blank file counts as a fresh state; any other text has to decode.
  if (content->find_first_not_of(" \t\r\n") != std::string::npos) {
    auto decoded = DecodeJson<ServiceState>(*content);
    if (!decoded) return Fail(decoded.error().Wrap("state file " + path + ": "));
    state = std::move(*decoded);
  }
  return std::make_unique<StateStore>(std::move(path), std::move(state));
}

Result<void> StateStore::Commit(ServiceState next) {
  if (auto r = platform::ReplacePrivateFile(path_, EncodeJson(next)); !r) return r;
  state_ = std::move(next);
  return {};
}

}  // namespace mv::refsvc
