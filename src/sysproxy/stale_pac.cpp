#include "sysproxy/stale_pac.hpp"

#include "net/http_client.hpp"
#include "net/http_transport.hpp"

#include <algorithm>
#include <charconv>

namespace mv {

// "http://127.0.0.1:PORT/<32 lower-case letters and digits>/mvx.pac", checked by hand:
// std::regex drew GCC 12's false -Wmaybe-uninitialized.
std::optional<int> OwnPacUrlPort(std::string_view url) {
  constexpr std::string_view head = "http://127.0.0.1:", tail = "/mvx.pac";
  constexpr std::size_t kTokenLength = 32;
  if (!url.starts_with(head) || !url.ends_with(tail)) return std::nullopt;
  url.remove_prefix(head.size());
  url.remove_suffix(tail.size());
  const auto slash = url.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash > 5) return std::nullopt;
  const std::string_view digits = url.substr(0, slash), token = url.substr(slash + 1);
  int port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (port < 1 || port > 65535) return std::nullopt;
  const bool tokenOk = token.size() == kTokenLength && std::ranges::all_of(token, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
  if (!tokenOk) return std::nullopt;
  return port;
}

awaitable<bool> PacStillServed(std::string url, Duration limit) {
  auto req = http::Request::New("GET", url);
  if (!req) co_return false;
  req->header.set(boost::beast::http::field::connection, "close");
  req->deadline = DeadlineIn(limit);
  http::Client client(http::Transport::Make());
  auto resp = co_await client.Do(*req);
  co_return resp && resp->status == 200;
}

}  // namespace mv
