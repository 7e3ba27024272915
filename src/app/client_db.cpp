#include "app/client_db.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdint>

namespace mv {
namespace {

constexpr std::string_view kProxyAllKey = "proxyAll";
constexpr std::string_view kDeviceKey = "device";
constexpr std::string_view kUserKey = "user";
constexpr std::string_view kDeviceProxyListKey = "deviceProxyList";
constexpr std::string_view kUserProxyListKey = "userProxyList";
constexpr std::string_view kLocaleKey = "locale";
constexpr std::string_view kUUIDKey = "uuid";

template <class T>
Result<T> GetRecord(const AppData& store, std::string_view key) {
  auto text = store.Get(key);
  if (!text) return Fail(ErrorKind::not_found, "found no value");
  return DecodeJson<T>(*text);
}

template <class T>
Result<void> Decodes(std::string_view text) {
  auto record = DecodeJson<T>(text);
  if (!record) return Fail(record.error());
  return {};
}

// The members that hold records; a damaged one is found when the file opens, before a new
// record (a device registered again) can replace it.
Result<void> CheckRecordMember(std::string_view key, std::string_view value) {
  if (key == kDeviceKey) return Decodes<RegDevice>(value);
  if (key == kUserKey) return Decodes<RegUser>(value);
  if (key == kDeviceProxyListKey || key == kUserProxyListKey) return Decodes<ProxyList>(value);
  return {};
}

}  // namespace

Result<ClientDB> NewClientDB(std::string_view name) {
  auto store = OpenAppData(name, CheckRecordMember);
  if (!store) return Fail(store.error());
  return ClientDB(std::move(*store));
}

void ClientDB::Clean() { engine->Clean(); }

void ClientDB::Flush() { engine->Flush(); }

awaitable<Result<void>> ClientDB::Saved() { return engine->Saved(); }

bool ClientDB::GetProxyAll() const { return engine->Get(kProxyAllKey) == "1"; }

void ClientDB::SetProxyAll(bool on) { engine->Put(kProxyAllKey, on ? "1" : "0"); }

Result<void> ClientDB::SaveDevice(const RegDevice& device) {
  engine->Put(kDeviceKey, device.String());
  return {};
}

Result<RegDevice> ClientDB::GetDeivce() const { return GetRecord<RegDevice>(*engine, kDeviceKey); }

void ClientDB::CleanDevice() { engine->Del(kDeviceKey); }

Result<void> ClientDB::SaveUser(const RegUser& user) {
  engine->Put(kUserKey, user.String());
  return {};
}

Result<RegUser> ClientDB::GetUser() const { return GetRecord<RegUser>(*engine, kUserKey); }

void ClientDB::CleanUser() { engine->Del(kUserKey); }

Result<void> ClientDB::SaveDeviceProxyInfo(const ProxyList& list) {
  engine->Put(kDeviceProxyListKey, EncodeJson(list));
  return {};
}

Result<ProxyList> ClientDB::GetDeviceProxyInfo() const {
  return GetRecord<ProxyList>(*engine, kDeviceProxyListKey);
}

void ClientDB::CleanDeviceProxyInfo() { engine->Del(kDeviceProxyListKey); }

Result<void> ClientDB::SaveUserProxyInfo(const ProxyList& list) {
  engine->Put(kUserProxyListKey, EncodeJson(list));
  return {};
}

Result<ProxyList> ClientDB::GetUserProxyInfo() const {
  return GetRecord<ProxyList>(*engine, kUserProxyListKey);
}

void ClientDB::CleanUserProxyInfo() { engine->Del(kUserProxyListKey); }

std::optional<std::string> ClientDB::GetLocale() const { return engine->Get(kLocaleKey); }

void ClientDB::SetLocale(std::string_view locale) { engine->Put(kLocaleKey, locale); }

std::string ClientDB::ClientID() {
  if (auto id = engine->Get(kUUIDKey)) return *id;
  auto id = genUUID();
  if (!id) return std::string(kNilClientID);
  engine->Put(kUUIDKey, *id);
  return *id;
}

Result<std::string> genUUID() {
  std::array<std::uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    return Fail(ErrorKind::other, "random source failed");
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0xF];
  }
  return out;
}

}  // namespace mv
