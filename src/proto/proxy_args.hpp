// The arguments of a proxy connection: the type-specific JSON of a proxy entry, and the
// trust anchors for proxy servers.
#pragma once

#include "base/json_record.hpp"
#include "net/tls.hpp"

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

struct ProxyExtraArg {
  // A client context whose only roots are the service's: verifies "shadowsocks" proxies.
  TlsContext CaCerts;
  // The same roots as PEM text, added to the system's roots for meek fronts.
  std::string CaCertsBytes;
};

// Both forms from the PEM text of the service's root certificates. Text holding no
// certificate gives a pool that verifies nothing, which is no error.
Result<ProxyExtraArg> NewProxyExtraArg(std::string caPem);

}  // namespace mv
