/*
 * Writes complete replies with type and length set, reads request bodies up to a limit, and offers
 * an address check and an HTML escaper. ReadBody turns its failures into status 400 errors, which
 * ReplyError sends with that code, so a handler can pass such an error straight on.
 */
#include "refservice/http_replies.hpp"

#include "net/host_port.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/field.hpp>

namespace mv::refsvc {

using boost::beast::http::field;

awaitable<void> ReplyText(http::ResponseWriter& w, std::string body, int status,
                          std::string contentType) {
  w.header().set(field::content_type, contentType);
  // The length must be set before WriteHeader, which ends the time for changing headers.
  w.header().set(field::content_length, std::to_string(body.size()));
  w.WriteHeader(status);
  co_await w.Write(body);
}

awaitable<void> ReplyJson(http::ResponseWriter& w, std::string body, int status) {
  std::string type = "application/json";
  co_await ReplyText(w, std::move(body), status, std::move(type));
}

awaitable<void> ReplyError(http::ResponseWriter& w, Error e) {
  // Only 400 to 599 passes through: a status error carrying 302 is answered as 500, its text
  // prefixed like that of any other error.
  const bool status = e.kind == ErrorKind::status && e.status >= 400 && e.status <= 599;
  std::string text = status ? e.message : "internal error: " + e.message;
  co_await http::ErrorReply(w, std::move(text), status ? e.status : 500);
}

awaitable<Result<std::string>> ReadBody(http::Request& r) {
  auto body = co_await r.bodyStream->ReadAll(kMaxRequestBody);
  if (!body) co_return Fail(Error::Status(400, "bad request: " + body.error().message));
  co_return std::move(*body);
}

bool IsLoopback(std::string_view remoteAddr) {
  auto hp = SplitHostPort(remoteAddr);
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(hp ? hp->host : std::string(remoteAddr), ec);
  // Names are not resolved, so "localhost" does not parse and counts as not loopback.
  if (ec) return false;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6()).is_loopback();
  return addr.is_loopback();
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  // Each input character is looked at once, so the ampersands written here are not escaped again:
  // "<&" becomes "&lt;&amp;".
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace mv::refsvc
