#include "sysproxy/stale_pac.hpp"

#include "net/http_client.hpp"
#include "net/http_transport.hpp"

#include <regex>

namespace mv {

std::optional<int> OwnPacUrlPort(std::string_view url) {
  static const std::regex own(R"(http://127\.0\.0\.1:([0-9]{1,5})/[a-z0-9]{32}/mvx\.pac)");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(url.begin(), url.end(), m, own)) return std::nullopt;
  const int port = std::stoi(m[1].str());
  if (port < 1 || port > 65535) return std::nullopt;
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
