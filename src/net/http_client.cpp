/*
 * Builds and checks requests, decides whether a message ends its connection, and passes requests
 * to a round tripper. PostForm encodes its form, makes the request through Request::New and hands
 * it to Do, which applies the client's time limit before RoundTrip. Both WantsClose methods share
 * one rule over the Connection header and the HTTP version.
 */
#include "net/http_client.hpp"

#include "base/printf.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>

namespace mv::http {
namespace beast_http = boost::beast::http;

namespace {

bool IsTokenChar(char c) {
  static constexpr std::string_view kOther = "!#$%&'*+-.^_`|~";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kOther.find(c) != std::string_view::npos;
}

// Whether the comma-separated Connection header holds `token` (letter case ignored).
bool HasConnectionToken(const Header& h, std::string_view token) {
  // Beast keeps fields of the same name next to each other, so the walk from the first match can
  // stop at the first other name.
  for (auto it = h.find(beast_http::field::connection); it != h.end() &&
                                                         it->name() == beast_http::field::connection;
       ++it) {
    std::string_view v = it->value();
    while (!v.empty()) {
      auto comma = v.find(',');
      // Without a comma, npos takes the whole rest. For "keep-alive, Close" and the token "close",
      // the second part is trimmed to "Close" and matches.
      auto part = v.substr(0, comma);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      if (part.size() == token.size() &&
          std::equal(part.begin(), part.end(), token.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          }))
        return true;
      v = comma == std::string_view::npos ? std::string_view{} : v.substr(comma + 1);
    }
  }
  return false;
}

// HTTP/1.0 closes unless keep-alive is listed; 1.1 stays open unless close is listed.
bool WantsCloseOf(const Header& h, int version) {
  if (version < 11) return !HasConnectionToken(h, "keep-alive");
  return HasConnectionToken(h, "close");
}

}  // namespace

Result<Request> Request::New(std::string_view method, std::string_view url,
                             std::shared_ptr<const std::string> body) {
  if (method.empty()) method = "GET";
  // The empty method has to be replaced before this, because all_of accepts an empty range.
  if (!std::all_of(method.begin(), method.end(), IsTokenChar))
    return Fail(ErrorKind::other, Sprintf("net/http: invalid method %q", std::string(method)));
  auto u = Url::Parse(url);
  if (!u) return Fail(u.error());
  Request r;
  r.method = std::string(method);
  r.url = std::move(*u);
  r.body = std::move(body);
  return r;
}

bool Request::WantsClose() const { return WantsCloseOf(header, version); }

// With an empty reason, 404 gives "404 Not Found", and a code Beast does not know, such as 299,
// gives "299 status code 299".
std::string Response::Status() const {
  std::string text = reason;
  if (text.empty()) text = std::string(beast_http::obsolete_reason(static_cast<beast_http::status>(status)));
  if (text == "<unknown-status>") text = "status code " + std::to_string(status);
  return std::to_string(status) + " " + text;
}

bool Response::WantsClose() const { return WantsCloseOf(header, version); }

awaitable<Result<Response>> Client::Do(Request& req) {
  if (timeout_ > Duration::zero()) {
    // The limit can only shorten a deadline already set: with a 30 s timeout, one 10 s away stays.
    auto limit = DeadlineIn(timeout_);
    if (req.deadline == kNoDeadline || limit < req.deadline) req.deadline = limit;
  }
  co_return co_await rt_->RoundTrip(req);
}

awaitable<Result<Response>> Client::PostForm(std::string url, Values form) {
  auto body = std::make_shared<const std::string>(EncodeValues(form));
  auto req = Request::New("POST", url, body);
  if (!req) co_return Fail(req.error());
  req->header.set(beast_http::field::content_type, "application/x-www-form-urlencoded");
  // The request lives in this coroutine's frame, so the reference Do takes stays valid until the
  // await ends.
  co_return co_await Do(*req);
}

}  // namespace mv::http
