// The records that the control server issues and the client passes around and keeps: the
// device's and the user's credentials and the lists of proxy servers.
#pragma once

#include "base/json_record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mv {

// Cookie types the client tells apart; others are passed through unchanged.
inline constexpr std::string_view kDeviceCookieType = "device_c";  // a device's control credential
inline constexpr std::string_view kUserCookieType = "user_c";      // a signed-in user's

// A typed credential issued by the server.
struct Cookie {
  std::string Type;
  std::string Value;

  std::string String() const;
  bool operator==(const Cookie&) const = default;
};
MV_JSON_RECORD(Cookie, Type, Value)

// An anonymously registered device.
struct RegDevice {
  std::string DeviceId;
  std::int64_t RegTime = 0;  // chosen by the server, not interpreted here
  Cookie CtrlCookie;         // presented to the control server
  Cookie ProxyCookie;        // presented to proxy servers in the handshake

  std::string String() const;
  bool operator==(const RegDevice&) const = default;
};
MV_JSON_RECORD(RegDevice, DeviceId, RegTime, CtrlCookie, ProxyCookie)

// A registered user.
struct RegUser {
  std::string Username;
  std::string DeviceId;
  std::string RefCode;  // the user's own referral code
  std::int64_t RegTime = 0;
  Cookie CtrlCookie;
  Cookie ProxyCookie;

  std::string String() const;
  bool operator==(const RegUser&) const = default;
};
MV_JSON_RECORD(RegUser, Username, DeviceId, RefCode, RegTime, CtrlCookie, ProxyCookie)

// One proxy server.
struct ProxyInfo {
  // "shadowsocks": host:port to connect to; "meek": the Host of the session requests.
  std::string Addr;
  std::string Arg;  // JSON text with the arguments of the proxy's type
  std::string Region;
  std::string Type;  // "shadowsocks" or "meek"
  std::string Category;

  // Backup proxies are tried after the primary ones.
  bool IsBackup() const { return Category == "free-backup" || Category == "paid-backup"; }
  std::string String() const;
  bool operator==(const ProxyInfo&) const = default;
};
MV_JSON_RECORD(ProxyInfo, Addr, Arg, Region, Type, Category)

struct ProxyList {
  std::optional<std::vector<ProxyInfo>> Proxies;  // in server order; unset is null in JSON
  std::int64_t At = 0;  // chosen by the server; only stored

  std::string String() const;
  bool operator==(const ProxyList&) const = default;
};
MV_JSON_RECORD(ProxyList, Proxies, At)

}  // namespace mv
