#include "proto/proxy_shadowsocks.hpp"

#include "base/base64.hpp"
#include "net/host_port.hpp"
#include "net/tcp.hpp"
#include "platform/socket_options.hpp"
#include "proto/shadow_cipher.hpp"

namespace mv {

awaitable<Result<ConnPtr>> connectShadowsocks(Duration timeout, ProxyInfo proxy,
                                              ProxyExtraArg extra) {
  auto arg = DecodeJson<ProxyShadowsocksArg>(proxy.Arg);
  if (!arg) co_return Fail(arg.error());
  if (!extra.CaCerts) co_return Fail(Error::Other("no root certificates for proxy servers"));
  auto tcp = co_await DialTcp(proxy.Addr, timeout);
  if (!tcp) co_return Fail(tcp.error());
  platform::SetTcpLiveness((*tcp)->socket(), extra.Carrier);
  // A bad character is not reported: the short key fails the size check below.
  const auto key = kBase64Url.DecodePartial(arg->Key).bytes;
  auto cipher = shadow::PickCipher(arg->Cipher, key, "");
  if (!cipher) {
    (*tcp)->Close();
    co_return Fail(cipher.error());
  }
  ConnPtr stream = (*cipher)->StreamConn(*tcp);
  auto hp = SplitHostPort(proxy.Addr);
  if (!hp) {
    stream->Close();
    co_return Fail(hp.error());
  }
  // TlsClient closes the connection when the handshake fails.
  auto tls = co_await TlsClient(stream, extra.CaCerts, hp->host);
  if (!tls) co_return Fail(tls.error());
  co_return ConnPtr(*tls);
}

}  // namespace mv
