// Routes requests by path: exact paths, and subtree patterns ending in "/" (the longest
// match wins; the subtree root without its slash is redirected to it permanently). Any
// other path gets 404 "404 page not found". The query plays no part.
#pragma once

#include "net/http_server.hpp"

#include <map>
#include <string>

namespace mv::http {

class Router {
 public:
  void Handle(std::string pattern, Handler h);
  // Copyable into a Handler; the routes are shared, so register them all before serving.
  awaitable<void> operator()(ResponseWriter& w, Request& r) const;
  Handler AsHandler() const;

 private:
  std::shared_ptr<std::map<std::string, Handler>> routes_ =
      std::make_shared<std::map<std::string, Handler>>();
};

}  // namespace mv::http
