#include "app/app_data.hpp"

#include "base/log.hpp"
#include "platform/private_file.hpp"
#include "platform/user_home.hpp"

namespace mv {

std::optional<std::string> AppData::Get(std::string_view key) const {
  std::lock_guard guard(lock);
  auto it = data.find(std::string(key));
  if (it == data.end()) return std::nullopt;
  return it->second;
}

void AppData::Put(std::string_view key, std::string_view value) {
  std::lock_guard guard(lock);
  data.insert_or_assign(std::string(key), std::string(value));
  save();
}

void AppData::Del(std::string_view key) {
  std::lock_guard guard(lock);
  data.erase(std::string(key));
  save();
}

void AppData::Clean() {
  std::lock_guard guard(lock);
  data.clear();
  save();
}

void AppData::save() {
  if (auto r = platform::ReplacePrivateFile(FileName, EncodeAppData(data)); !r) {
    Log("save appdata error: %s", r.error());
  }
}

std::string EncodeAppData(const StringMap& data) { return EncodeJson(data) + "\n"; }

Result<std::unique_ptr<AppData>> OpenAppData(std::string_view name) {
  auto home = platform::UserHomeDir();
  if (!home) return Fail(home.error());
  // A forward slash on every system: Windows takes it too.
  std::string path = *home + "/." + std::string(name) + ".conf";
  Log("app data file: %s", path);
  return OpenAppDataFile(std::move(path));
}

Result<std::unique_ptr<AppData>> OpenAppDataFile(std::string path) {
  auto content = platform::OpenPrivateFile(path);
  if (!content) return Fail(content.error());
  auto store = std::make_unique<AppData>(std::move(path));
  if (auto r = DecodeFirstStringMap(*content, store->data); !r && !r.error().Is(ErrorKind::eof)) {
    Log("decode appdata error: %s", r.error());
  }
  return store;
}

}  // namespace mv
