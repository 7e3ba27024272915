/*
 * Dispatches on the entry's type string to one of two connectors, moving the arguments into it and
 * passing its result or error back unchanged.
 */
#include "proto/proxy_connect.hpp"

#include "proto/proxy_meek.hpp"
#include "proto/proxy_shadowsocks.hpp"

namespace mv {

awaitable<Result<ConnPtr>> ConnectProxy(std::shared_ptr<TaskGroup> owner, Duration timeout,
                                        ProxyInfo proxy, ProxyExtraArg extra) {
  if (proxy.Type == "meek") {
    MeekDialSettings settings;
    co_return co_await connectMeek(std::move(owner), timeout, std::move(proxy), std::move(extra),
                                   settings);
  }
  // `owner` is not handed on here: this path starts no tasks in it.
  if (proxy.Type == "shadowsocks")
    co_return co_await connectShadowsocks(timeout, std::move(proxy), std::move(extra));
  co_return Fail(Error::Other("Unsupported proxy type"));
}

}  // namespace mv
