#include "webui/request_guard.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>

#include <algorithm>

namespace mv {

namespace {

namespace beast_http = boost::beast::http;
using Hosts = std::shared_ptr<const std::vector<std::string>>;

// The answers to what the guard refuses.
constexpr int kNoHost = 400, kOtherHost = 421, kOtherOrigin = 403, kNotJson = 415;

bool OwnHost(const Hosts& hosts, std::string_view host) {
  return std::ranges::any_of(*hosts, [host](const std::string& h) { return boost::beast::iequals(h, host); });
}

bool OwnOrigin(const Hosts& hosts, std::string_view origin) {
  constexpr std::string_view kScheme = "http://";
  if (origin.size() <= kScheme.size() || !boost::beast::iequals(origin.substr(0, kScheme.size()), kScheme))
    return false;
  return OwnHost(hosts, origin.substr(kScheme.size()));
}

// The origin ("http://host:port") of a Referer, or empty when it names none.
std::string OriginOfReferer(std::string_view referer) {
  auto url = http::Url::Parse(referer);
  if (!url || url->scheme.empty() || url->host.empty()) return {};
  return url->scheme + "://" + url->host;
}

// What a browser says of where a request comes from: it is this UI's own page, or a visit
// the user made (an address typed or a bookmark), or none is said (no browser).
bool FromOwnPage(const Hosts& hosts, const http::Request& r) {
  const auto& h = r.header;
  if (h.count(beast_http::field::origin) > 0) {
    // A page of another origin, or one whose origin is withheld ("null"), is not ours.
    auto [from, to] = h.equal_range(beast_http::field::origin);
    if (!std::all_of(from, to, [&](const auto& f) { return OwnOrigin(hosts, f.value()); })) return false;
  } else if (auto it = h.find(beast_http::field::referer); it != h.end()) {
    if (!OwnOrigin(hosts, OriginOfReferer(it->value()))) return false;
  }
  // A GET from another site (an image, a link) carries no Origin and may carry no Referer;
  // the fetch metadata still names the site.
  auto [from, to] = h.equal_range("Sec-Fetch-Site");
  return std::all_of(from, to, [](const auto& f) { return f.value() == "same-origin" || f.value() == "none"; });
}

bool IsJson(const http::Request& r) {
  auto it = r.header.find(beast_http::field::content_type);
  if (it == r.header.end()) return false;
  std::string_view type = it->value();
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  return boost::beast::iequals(type, "application/json");
}

awaitable<void> ServeOwnHost(Hosts hosts, http::Handler h, http::ResponseWriter& w, http::Request& r) {
  // Pages of the UI change the account and the routing of the machine's traffic: no other
  // site may frame them (clickjacking), and their addresses, prefix included, go nowhere.
  w.header().set("Referrer-Policy", "no-referrer");
  w.header().set("X-Frame-Options", "DENY");
  w.header().set("Content-Security-Policy", "frame-ancestors 'none'");
  w.header().set("X-Content-Type-Options", "nosniff");
  if (r.header.count(beast_http::field::host) != 1) {
    co_await http::ErrorReply(w, "Bad Request: one Host header is required", kNoHost);
    co_return;
  }
  // A name that a rebinding resolver points at 127.0.0.1 arrives as another Host.
  if (!OwnHost(hosts, r.header.find(beast_http::field::host)->value()) ||
      (!r.url.host.empty() && !OwnHost(hosts, r.url.host))) {
    co_await http::ErrorReply(w, "Misdirected Request", kOtherHost);
    co_return;
  }
  co_await h(w, r);
}

awaitable<void> ServeOwnPages(Hosts hosts, http::Handler h, http::ResponseWriter& w, http::Request& r) {
  if (!FromOwnPage(hosts, r)) {
    co_await http::ErrorReply(w, "Forbidden: the request comes from another site", kOtherOrigin);
    co_return;
  }
  co_await h(w, r);
}

awaitable<void> ServeJson(http::Handler h, http::ResponseWriter& w, http::Request& r) {
  if (!IsJson(r)) {
    co_await http::ErrorReply(w, "Unsupported Media Type: the body must be application/json", kNotJson);
    co_return;
  }
  co_await h(w, r);
}

}  // namespace

RequestGuard::RequestGuard(std::string_view listenAddr) {
  const std::string port(listenAddr.substr(listenAddr.rfind(':') + 1));
  hosts_ = std::make_shared<const std::vector<std::string>>(
      std::vector<std::string>{std::string(listenAddr), "localhost:" + port});
}

http::Handler RequestGuard::OwnHostOnly(http::Handler h) const {
  return [hosts = hosts_, h](http::ResponseWriter& w, http::Request& r) { return ServeOwnHost(hosts, h, w, r); };
}

http::Handler RequestGuard::OwnPagesOnly(http::Handler h) const {
  return [hosts = hosts_, h](http::ResponseWriter& w, http::Request& r) { return ServeOwnPages(hosts, h, w, r); };
}

http::Handler RequestGuard::JsonOnly(http::Handler h) {
  return [h](http::ResponseWriter& w, http::Request& r) { return ServeJson(h, w, r); };
}

}  // namespace mv
