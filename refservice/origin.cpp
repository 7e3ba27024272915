/*
 * Answers each request from its path and Host alone, keeping nothing between requests.
 * OriginHandler sends paths under "/bytes/" to Bytes and the rest to Page. Bytes streams from one
 * fixed buffer, so its memory use does not grow with the count asked for.
 */
#include "refservice/origin.hpp"

#include "refservice/http_replies.hpp"

#include <boost/beast/http/field.hpp>

#include <charconv>
#include <vector>

namespace mv::refsvc {
namespace {

using http::Request;
using http::ResponseWriter;
using boost::beast::http::field;

constexpr std::string_view kBytesPath = "/bytes/";

awaitable<void> Bytes(ResponseWriter& w, Request& r) {
  // The caller has checked the prefix; substr would throw on a path shorter than it.
  std::string_view digits = std::string_view(r.url.path).substr(kBytesPath.size());
  std::uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // "/bytes/1000" passes, while "/bytes/", "/bytes/10k" and a count too big for 64 bits get 400.
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() ||
      n > static_cast<std::uint64_t>(INT64_MAX)) {
    co_await http::ErrorReply(w, "bytes: want a byte count", 400);
    co_return;
  }
  w.header().set(field::content_type, "application/octet-stream");
  w.header().set(field::content_length, std::to_string(n));
  // A HEAD request ends here, with the length set and no body written.
  if (r.method == "HEAD") co_return;
  // The pattern repeats every 251 bytes, so one buffer of a multiple of 251 serves any offset.
  constexpr std::size_t kChunk = 251 * 256;
  std::vector<std::uint8_t> pattern(kChunk);
  for (std::size_t i = 0; i < kChunk; ++i) pattern[i] = OriginByte(i);
  for (std::uint64_t sent = 0; sent < n;) {
    // For n = 100000 the pieces are 64256 and 35744 bytes; the second starts at a multiple of 251,
    // so it too begins with pattern byte 0.
    const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(n - sent, kChunk));
    const asio::const_buffer piece(pattern.data(), len);
    if (auto wr = co_await w.Write(piece); !wr) co_return;
    sent += len;
  }
}

awaitable<void> Page(ResponseWriter& w, Request& r) {
  // Host and path come from the client and land in markup, so both are escaped first.
  const std::string host = HtmlEscape(r.HostHeader());
  const std::string path = HtmlEscape(r.url.RequestURI());
  std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + host +
                     "</title></head><body>\n<h1>" + host + "</h1>\n<p>You asked for <code>" +
                     path + "</code> of <code>" + host + "</code>.</p>\n</body></html>\n";
  co_await ReplyText(w, std::move(page), 200, "text/html; charset=utf-8");
}

}  // namespace

http::Handler OriginHandler() {
  return [](ResponseWriter& w, Request& r) -> awaitable<void> {
    if (r.url.path.starts_with(kBytesPath)) co_await Bytes(w, r);
    else co_await Page(w, r);
  };
}

}  // namespace mv::refsvc
