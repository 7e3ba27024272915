/*
 * Builds a TLS client context from PEM roots, keeping both.
 */
#include "proto/proxy_args.hpp"

namespace mv {

Result<ProxyExtraArg> NewProxyExtraArg(std::string caPem) {
  auto ctx = NewTlsClientContext(TlsTrust::Roots(caPem));
  if (!ctx) return Fail(ctx.error());
  // caPem is moved only now, after its use above.
  return ProxyExtraArg{std::move(*ctx), std::move(caPem)};
}

}  // namespace mv
