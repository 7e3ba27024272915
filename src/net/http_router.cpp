/*
 * Looks the request path up in a route table that copies of a router share, so a handler made by
 * AsHandler also sees routes added afterwards.
 */
#include "net/http_router.hpp"

#include <boost/beast/http/field.hpp>

namespace mv::http {

void Router::Handle(std::string pattern, Handler h) { (*routes_)[std::move(pattern)] = std::move(h); }

awaitable<void> Router::operator()(ResponseWriter& w, Request& r) const {
  // Keep the table alive even if this router is replaced while the handler runs.
  auto routes = routes_;
  const std::string& path = r.url.path;
  // A path ending in "/" skips this lookup because the subtree scan finds an equal pattern anyway,
  // as the longest possible match.
  if (auto it = routes->find(path); it != routes->end() && !path.ends_with('/') ) {
    co_await it->second(w, r);
    co_return;
  }
  // The longest subtree pattern that starts the path.
  const Handler* best = nullptr;
  std::size_t bestLen = 0;
  for (const auto& [pattern, h] : *routes) {
    if (pattern.ends_with('/') && path.starts_with(pattern) && pattern.size() > bestLen) {
      best = &h;
      bestLen = pattern.size();
    }
  }
  if (best) {
    Handler h = *best;
    co_await h(w, r);
    co_return;
  }
  // With only "/a/" registered, "/a?x=1" matches nothing above and is sent to "/a/?x=1".
  if (routes->contains(path + "/")) {
    auto target = r.url.EscapedPath() + "/";
    if (!r.url.rawQuery.empty()) target += "?" + r.url.rawQuery;
    w.header().set(boost::beast::http::field::location, target);
    w.WriteHeader(301);
    co_return;
  }
  co_await ErrorReply(w, "404 page not found", 404);
}

Handler Router::AsHandler() const {
  Router self = *this;
  return [self](ResponseWriter& w, Request& r) -> awaitable<void> { co_await self(w, r); };
}

}  // namespace mv::http
