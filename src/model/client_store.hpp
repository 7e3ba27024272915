// What the client keeps across runs for the lower layers: the device and user credentials,
// the proxy lists fetched with them and the proxy-all switch. The client database implements
// it over the app-data file; the backend sees only this, so it needs nothing of the
// application above it.
#pragma once

#include "base/error.hpp"
#include "model/records.hpp"

namespace mv {

class ClientStore {
 public:
  virtual ~ClientStore() = default;

  // True only when the switch is stored as on.
  virtual bool GetProxyAll() const = 0;

  // Getters return a fresh record; an absent key is the error "found no value".
  virtual Result<void> SaveDevice(const RegDevice& device) = 0;
  virtual Result<RegDevice> GetDeivce() const = 0;
  virtual void CleanDevice() = 0;

  virtual Result<void> SaveUser(const RegUser& user) = 0;
  virtual Result<RegUser> GetUser() const = 0;
  virtual void CleanUser() = 0;

  virtual Result<void> SaveDeviceProxyInfo(const ProxyList& list) = 0;
  virtual Result<ProxyList> GetDeviceProxyInfo() const = 0;
  virtual void CleanDeviceProxyInfo() = 0;

  virtual Result<void> SaveUserProxyInfo(const ProxyList& list) = 0;
  virtual Result<ProxyList> GetUserProxyInfo() const = 0;
  virtual void CleanUserProxyInfo() = 0;
};

}  // namespace mv
