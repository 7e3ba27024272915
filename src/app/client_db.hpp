// The client database: the typed keys of the app-data file (device, user, proxy lists, locale,
// the proxy-all switch and the client ID), with records kept as JSON text.
#pragma once

#include "app/app_data.hpp"
#include "base/error.hpp"
#include "model/client_store.hpp"
#include "model/records.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mv {

class ClientDB : public ClientStore {
 public:
  explicit ClientDB(std::unique_ptr<AppData> engine) : engine(std::move(engine)) {}

  // Erases every key.
  void Clean();
  // Returns once every change made so far is in the file (see AppData::Flush).
  void Flush();
  // For a task: resumes once every change made so far is on disk, with the result of the
  // save that wrote them (see AppData::Saved).
  awaitable<Result<void>> Saved();

  // True only when the stored value is exactly "1".
  bool GetProxyAll() const override;
  void SetProxyAll(bool on);

  // Record getters return a fresh record decoded from the stored text; an absent key is the
  // error "found no value", a stored text that does not decode is the decode error.
  Result<void> SaveDevice(const RegDevice& device) override;
  Result<RegDevice> GetDeivce() const override;
  void CleanDevice() override;

  Result<void> SaveUser(const RegUser& user) override;
  Result<RegUser> GetUser() const override;
  void CleanUser() override;

  Result<void> SaveDeviceProxyInfo(const ProxyList& list) override;
  Result<ProxyList> GetDeviceProxyInfo() const override;
  void CleanDeviceProxyInfo() override;

  Result<void> SaveUserProxyInfo(const ProxyList& list) override;
  Result<ProxyList> GetUserProxyInfo() const override;
  void CleanUserProxyInfo() override;

  // The stored locale name ("en_US"), if any.
  std::optional<std::string> GetLocale() const;
  void SetLocale(std::string_view locale);

  // The anonymous client ID, made and stored on first use (see genUUID). If the random
  // source fails, the all-zero ID is returned and nothing is stored, so a later call retries.
  std::string ClientID();

 private:
  std::unique_ptr<AppData> engine;
};

// Opens the database of application `name` (the file ".<name>.conf" in the home directory).
// A record member that does not decode is treated as damage (see OpenAppDataFile): logged,
// and the file kept aside as it was; the member stays, and its getter reports the error.
Result<ClientDB> NewClientDB(std::string_view name);

// 16 bytes of the system's secure random source as upper-case hexadecimal in groups of
// 8-4-4-4-12 digits joined by "-". No version or variant bits are set.
Result<std::string> genUUID();

inline constexpr std::string_view kNilClientID = "00000000-0000-0000-0000-000000000000";

}  // namespace mv
