#include "webui/static_files.hpp"

#include "base/printf.hpp"

#include <boost/beast/http/field.hpp>

#include <charconv>
#include <chrono>
#include <ctime>
#include <iomanip>
#include <locale>
#include <optional>
#include <sstream>

namespace mv {

namespace {

namespace field = boost::beast::http;
using field::field::content_type;

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
};

// What a Range header asks of a body of `size` bytes.
struct RangeAsk {
  enum Kind { whole, one, unsatisfiable } kind = whole;
  ByteRange range;
};

std::optional<std::int64_t> ParseCount(std::string_view s) {
  std::int64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One range is served as asked; several are answered with the whole body, which a client
// must accept; a malformed or unsatisfiable range gets 416.
RangeAsk ParseRange(std::string_view header, std::int64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return {RangeAsk::unsatisfiable, {}};
  std::string_view spec = Trim(header.substr(kUnit.size()));
  if (spec.find(',') != std::string_view::npos) return {};
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return {RangeAsk::unsatisfiable, {}};
  auto first = Trim(spec.substr(0, dash)), last = Trim(spec.substr(dash + 1));
  if (first.empty()) {  // the last n bytes
    auto n = ParseCount(last);
    if (!n || *n == 0 || size == 0) return {RangeAsk::unsatisfiable, {}};
    std::int64_t len = std::min(*n, size);
    return {RangeAsk::one, {size - len, len}};
  }
  auto start = ParseCount(first);
  if (!start || *start >= size) return {RangeAsk::unsatisfiable, {}};
  std::int64_t end = size - 1;
  if (!last.empty()) {
    auto e = ParseCount(last);
    if (!e || *e < *start) return {RangeAsk::unsatisfiable, {}};
    end = std::min(*e, size - 1);
  }
  return {RangeAsk::one, {*start, end - *start + 1}};
}

bool HasDotDot(std::string_view path) {
  while (!path.empty()) {
    auto slash = path.find('/');
    auto element = path.substr(0, slash);
    if (element == "..") return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

// Whether an If-None-Match list names `etag` (or is "*").
bool EtagListMatches(std::string_view list, std::string_view etag) {
  while (!list.empty()) {
    auto comma = list.find(',');
    auto tag = Trim(list.substr(0, comma));
    if (tag.starts_with("W/")) tag.remove_prefix(2);  // weak comparison
    if (tag == "*" || tag == etag) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::string_view HeaderValue(const http::Header& h, field::field f) {
  auto it = h.find(f);
  return it == h.end() ? std::string_view{} : std::string_view(it->value());
}

// Whether the client's copy is current: If-None-Match decides when present, else
// If-Modified-Since (to the second, as the header carries no more).
bool NotModified(const http::Request& r, std::string_view etag, std::chrono::system_clock::time_point mod) {
  if (r.method != "GET" && r.method != "HEAD") return false;
  if (auto inm = HeaderValue(r.header, field::field::if_none_match); !inm.empty())
    return EtagListMatches(inm, etag);
  auto ims = ParseHttpDate(HeaderValue(r.header, field::field::if_modified_since));
  return ims && std::chrono::floor<std::chrono::seconds>(mod) <= *ims;
}

awaitable<void> ServeFile(http::ResponseWriter& w, http::Request& r, const ArchiveFile& f,
                          std::string_view name) {
  const auto size = static_cast<std::int64_t>(f.content.size());
  const auto modSeconds = std::chrono::duration_cast<std::chrono::seconds>(f.modTime.time_since_epoch()).count();
  // The archive does not change while the process runs, so its start time and the size tell
  // one version of a file from another.
  const std::string etag = Sprintf("\"%x-%x\"", modSeconds, size);
  const std::string lastModified = HttpDate(f.modTime);
  w.header().set(field::field::last_modified, lastModified);
  w.header().set(field::field::etag, etag);
  if (NotModified(r, etag, f.modTime)) {
    w.WriteHeader(304);
    co_return;
  }
  w.header().set(content_type, ContentTypeOf(name));
  w.header().set("X-Content-Type-Options", "nosniff");
  w.header().set(field::field::accept_ranges, "bytes");
  RangeAsk ask;
  if (auto range = HeaderValue(r.header, field::field::range); !range.empty() && r.method == "GET") {
    // A range of another version of the file would splice two versions: send it whole then.
    auto ifRange = Trim(HeaderValue(r.header, field::field::if_range));
    if (ifRange.empty() || ifRange == etag || ifRange == lastModified) ask = ParseRange(range, size);
  }
  std::string_view body = f.content;
  switch (ask.kind) {
    case RangeAsk::unsatisfiable:
      w.header().set(field::field::content_range, Sprintf("bytes */%d", size));
      co_await http::ErrorReply(w, "invalid range: failed to overlap", 416);
      co_return;
    case RangeAsk::one:
      w.header().set(field::field::content_range,
                     Sprintf("bytes %d-%d/%d", ask.range.start, ask.range.start + ask.range.length - 1, size));
      body = body.substr(static_cast<std::size_t>(ask.range.start), static_cast<std::size_t>(ask.range.length));
      w.WriteHeader(206);
      break;
    case RangeAsk::whole:
      break;
  }
  w.header().set(field::field::content_length, std::to_string(body.size()));
  co_await w.Write(body);
}

}  // namespace

std::string_view ContentTypeOf(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".eot", "application/vnd.ms-fontobject"},
      {".svg", "image/svg+xml"},
      {".otf", "font/otf"},
      {".txt", "text/plain; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".png", "image/png"},
      {".json", "application/json"},
      {".map", "application/json"},
  };
  auto slash = name.rfind('/');
  auto base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    auto ext = base.substr(dot);
    for (const auto& [e, type] : kTypes) {
      if (ext.size() == e.size() &&
          std::equal(ext.begin(), ext.end(), e.begin(), [](char a, char b) { return std::tolower(a) == b; }))
        return type;
    }
  }
  return "application/octet-stream";
}

std::string HttpDate(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  // The C++ library's parser in the C locale (strptime and timegm are not everywhere), and
  // the calendar from std::chrono, which knows no time zone: the date is UTC.
  std::istringstream in{std::string(text)};
  in.imbue(std::locale::classic());
  std::tm tm{};
  in >> std::get_time(&tm, "%a, %d %b %Y %H:%M:%S");
  std::string zone;
  if (in.fail() || !(in >> zone) || zone != "GMT" || in.peek() != std::char_traits<char>::eof()) {
    return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day date{year{tm.tm_year + 1900} / (tm.tm_mon + 1) / tm.tm_mday};
  if (!date.ok()) return std::nullopt;
  return system_clock::time_point{sys_days{date} + hours{tm.tm_hour} + minutes{tm.tm_min} +
                                  seconds{tm.tm_sec}};
}

http::Handler ServeArchiveDir(std::string route, ArchiveOpener open) {
  return [route, open](http::ResponseWriter& w, http::Request& r) -> awaitable<void> {
    std::string_view path = r.url.path;
    if (!path.starts_with(route)) {
      co_await http::ErrorReply(w, "404 page not found", 404);
      co_return;
    }
    std::string_view rest = path.substr(route.size());
    if (HasDotDot(rest)) {
      co_await http::ErrorReply(w, "invalid URL path", 400);
      co_return;
    }
    auto f = open(std::string("/").append(rest));
    if (!f) {
      if (f.error().Is(ErrorKind::not_found)) co_await http::ErrorReply(w, "404 page not found", 404);
      else co_await http::ErrorReply(w, "500 Internal Server Error", 500);
      co_return;
    }
    if (f->dir) {
      // The archive keeps no directories, so every listing is empty.
      w.header().set(content_type, "text/html; charset=utf-8");
      w.header().set(field::field::last_modified, HttpDate(f->modTime));
      co_await w.Write(std::string_view("<!doctype html>\n<pre>\n</pre>\n"));
      co_return;
    }
    co_await ServeFile(w, r, *f, rest);
  };
}

}  // namespace mv
