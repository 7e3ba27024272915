// Decodes arbitrary bytes as the body of a control server's answer into the record each
// operation expects, as the operations do; the proxy list's type-specific arguments are
// decoded further the way a connection reads them. Nothing may crash or leak, and a record
// that decoded must read back the same from its own JSON text.
//
// The first input byte picks the record (low three bits); the other bytes are the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <vector>

#include "base/base64.hpp"
#include "control/ctrl_decode.hpp"
#include "model/payment_records.hpp"
#include "model/records.hpp"
#include "model/update_records.hpp"
#include "net/url.hpp"
#include "proto/proxy_args.hpp"

namespace {

using namespace mv;

void Check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void CheckRoundTrip(const T& record) {
  auto again = DecodeJson<T>(EncodeJson(record));
  Check(again && *again == record);
}

// What connecting to a proxy of the list reads from its argument text.
void CheckProxyArgs(const ProxyList& list) {
  for (const auto& proxy : Items(list.Proxies)) {
    if (auto ss = DecodeJson<ProxyShadowsocksArg>(proxy.Arg)) {
      // Padded groups of four characters: never more than three bytes each.
      auto key = kBase64Url.DecodePartial(ss->Key);
      Check(key.bytes.size() <= ss->Key.size() / 4 * 3);
    }
    if (auto meek = DecodeJson<ProxyMeekArg>(proxy.Arg)) (void)http::Url::Parse(meek->Front);
  }
}

template <class T>
awaitable<void> Decode(std::string body) {
  http::Response resp;
  resp.status = 200;
  resp.body = http::BytesBody(std::move(body));
  auto record = co_await ctrl::DecodeBody<T>(std::move(resp));
  if (!record) co_return;
  CheckRoundTrip(*record);
  if constexpr (std::is_same_v<T, ProxyList>) CheckProxyArgs(*record);
}

awaitable<void> One(unsigned which, std::string body) {
  switch (which & 7) {
    case 0: co_return co_await Decode<RegDevice>(std::move(body));
    case 1: co_return co_await Decode<RegUser>(std::move(body));
    case 2: co_return co_await Decode<ProxyList>(std::move(body));
    case 3: co_return co_await Decode<std::int64_t>(std::move(body));
    case 4: co_return co_await Decode<std::vector<PurchaseRecord>>(std::move(body));
    case 5: co_return co_await Decode<std::vector<Plan>>(std::move(body));
    case 6: co_return co_await Decode<AlipayRedirect>(std::move(body));
    default: co_return co_await Decode<autoupdate::Result>(std::move(body));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  asio::io_context ctx;
  RunBlocking(ctx, One(data[0], std::string(reinterpret_cast<const char*>(data) + 1, size - 1)));
  return 0;
}
