// The arguments of a proxy connection: the type-specific JSON of a proxy entry, and the
// trust anchors for proxy servers.
#pragma once

#include "base/json_record.hpp"
#include "net/tls.hpp"
#include "platform/socket_options.hpp"

#include <chrono>

#include <string>

namespace mv {

// `Arg` of a "shadowsocks" proxy.
struct ProxyShadowsocksArg {
  std::string Key;     // the master key, URL-safe Base64 with padding
  std::string Cipher;  // a name PickCipher knows
};
MV_JSON_RECORD(ProxyShadowsocksArg, Key, Cipher)

// `Arg` of a "meek" proxy.
struct ProxyMeekArg {
  std::string Front;  // URL of the front the HTTPS requests go to
};
MV_JSON_RECORD(ProxyMeekArg, Front)

// When a proxy's carrier that went silent counts as dead: an idle one after 10 s and two
// unanswered probes 5 s apart, a busy one after 20 s without an acknowledgement. A censor
// drops a path without a reset, and the tunnel must then move to another proxy within
// half a minute; a working path answers a probe in well under a second.
inline constexpr platform::TcpLiveness kCarrierLiveness{
    std::chrono::seconds(10), std::chrono::seconds(5), 2, std::chrono::seconds(20)};

struct ProxyExtraArg {
  // A client context whose only roots are the service's: verifies "shadowsocks" proxies.
  TlsContext CaCerts;
  // The same roots as PEM text, added to the system's roots for meek fronts.
  std::string CaCertsBytes;
  // Set on each "shadowsocks" proxy's TCP connection.
  platform::TcpLiveness Carrier = kCarrierLiveness;
};

// Both forms from the PEM text of the service's root certificates. Text holding no
// certificate gives a pool that verifies nothing, which is no error.
Result<ProxyExtraArg> NewProxyExtraArg(std::string caPem);

}  // namespace mv
