// Small pieces shared by the service's HTTP handlers: JSON bodies in and out, error
// answers, and the loopback check of the admin endpoints.
#pragma once

#include "base/json_record.hpp"
#include "net/http_server.hpp"

#include <string>
#include <string_view>

namespace mv::refsvc {

// Largest request body a handler reads.
inline constexpr std::size_t kMaxRequestBody = 1 << 20;

awaitable<void> ReplyText(http::ResponseWriter& w, std::string body, int status = 200,
                          std::string contentType = "text/plain; charset=utf-8");
awaitable<void> ReplyJson(http::ResponseWriter& w, std::string body, int status = 200);
// A status error answers with its code and text; any other error is a 500.
awaitable<void> ReplyError(http::ResponseWriter& w, Error e);

// The whole request body; a status 400 error when it cannot be read or is too large.
awaitable<Result<std::string>> ReadBody(http::Request& r);

// The request body decoded as a T; a status 400 error when it does not decode.
template <class T>
awaitable<Result<T>> ReadJson(http::Request& r) {
  auto body = co_await ReadBody(r);
  if (!body) co_return Fail(body.error());
  auto v = DecodeJson<T>(*body);
  if (!v) co_return Fail(Error::Status(400, "bad request: " + v.error().message));
  co_return std::move(*v);
}

// Whether "host:port" names a loopback address.
bool IsLoopback(std::string_view remoteAddr);

// `s` with the HTML special characters escaped.
std::string HtmlEscape(std::string_view s);

}  // namespace mv::refsvc
