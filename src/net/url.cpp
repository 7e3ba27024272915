/*
 * Parses URLs and query strings into their parts and writes them back. Parsing cuts off the
 * fragment, scheme and query before it splits user info, host and path. Host, path and fragment
 * are decoded by Unescape under their own Mode, while user info, query and opaque text stay as
 * written. path holds the decoded form, and rawPath the original spelling only where the default
 * encoding would differ, so EscapedPath can reproduce it. Escaping and the host check share one
 * table, ShouldEscape.
 */
#include "net/url.hpp"

#include "base/printf.hpp"

#include <algorithm>

namespace mv::http {
namespace {

enum class Mode { path, pathSegment, host, userPassword, queryComponent, fragment };

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// True when c must be written as %XX in the given part. Bytes not listed, such as a space, '%' or
// non-ASCII, are escaped in every mode. '/' passes in a path but not in a single segment or a
// query component.
bool ShouldEscape(char c, Mode mode) {
  if (IsAlnum(c)) return false;
  if (mode == Mode::host) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
      case '"':
        return false;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?':
    case '@':
      switch (mode) {
        case Mode::path: return c == '?';
        case Mode::pathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::userPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::queryComponent: return true;
        case Mode::fragment: return false;
        // The characters a host allows have returned above, so '/', '?' and '@' end at the final
        // return and are escaped.
        case Mode::host: break;
      }
  }
  if (mode == Mode::fragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
    }
  }
  return true;
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == ' ' && mode == Mode::queryComponent) {
      out += '+';
    } else if (ShouldEscape(c, mode)) {
      // Unsigned, since a negative char would index outside kHex. '?' is 0x3F, so 3 and 15 give
      // "%3F".
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

// A '%' without two hex digits after it fails, as in "%4" or "%zz". '+' means a space only in a
// query component.
Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || Unhex(s[i + 1]) < 0 || Unhex(s[i + 2]) < 0) {
        auto bad = s.substr(i, std::min<std::size_t>(3, s.size() - i));
        return Fail(ErrorKind::other, Sprintf("invalid URL escape %q", std::string(bad)));
      }
      // In a host only non-ASCII bytes may be escaped (and "%25", the zone separator).
      if (mode == Mode::host && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25")
        return Fail(ErrorKind::other, Sprintf("invalid URL escape %q", std::string(s.substr(i, 3))));
      // "%2F" gives 2 * 16 + 15 = 47, which is '/'. The loop's own ++i passes the third character.
      out += static_cast<char>(Unhex(s[i + 1]) * 16 + Unhex(s[i + 2]));
      i += 2;
    } else if (c == '+') {
      out += mode == Mode::queryComponent ? ' ' : '+';
    } else {
      // ASCII that would need escaping, such as a space, is refused in a host, while raw non-ASCII
      // bytes pass.
      if (mode == Mode::host && static_cast<unsigned char>(c) < 0x80 && ShouldEscape(c, mode))
        return Fail(ErrorKind::other,
                    Sprintf("invalid character %q in host name", std::string(1, c)));
      out += c;
    }
  }
  return out;
}

// The colon belongs to the argument: "", ":" and ":80" are valid, "80" and ":http" are not.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool HasCtl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // In a signed char, bytes from 0x80 up are negative and would pass for control characters.
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

// The result keeps port and brackets; Hostname and Port split them later. In "[::1]:80" the port
// is sought after the ']', so the colons of the address do not count.
Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    auto i = host.rfind(']');
    if (i == std::string_view::npos) return Fail(ErrorKind::other, "missing ']' in host");
    auto colonPort = host.substr(i + 1);
    if (!ValidOptionalPort(colonPort))
      return Fail(ErrorKind::other, Sprintf("invalid port %q after host", std::string(colonPort)));
  } else if (auto i = host.rfind(':'); i != std::string_view::npos) {
    auto colonPort = host.substr(i);
    if (!ValidOptionalPort(colonPort))
      return Fail(ErrorKind::other, Sprintf("invalid port %q after host", std::string(colonPort)));
  }
  return Unescape(host, Mode::host);
}

// '@' is allowed because the caller splits at the last one: "a@b@h" has the user info "a@b".
bool ValidUserinfo(std::string_view s) {
  static constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  return std::all_of(s.begin(), s.end(), [](char c) {
    return IsAlnum(c) || kAllowed.find(c) != std::string_view::npos;
  });
}

// Splits off the scheme ("" when there is none); fails for a leading ":".
Result<std::pair<std::string, std::string_view>> GetScheme(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::pair{std::string(), raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(ErrorKind::other, "missing protocol scheme");
      std::string scheme(raw.substr(0, i));
      std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      return std::pair{scheme, raw.substr(i + 1)};
    }
    return std::pair{std::string(), raw};
  }
  return std::pair{std::string(), raw};
}

// viaRequest selects the rules for a request target: empty text and relative references fail, and
// a leading "//" without a scheme belongs to the path.
Result<Url> ParseNoFragment(std::string_view raw, bool viaRequest) {
  if (HasCtl(raw)) return Fail(ErrorKind::other, "net/url: invalid control character in URL");
  if (raw.empty() && viaRequest) return Fail(ErrorKind::other, "empty url");
  Url u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  auto sch = GetScheme(raw);
  if (!sch) return Fail(sch.error());
  u.scheme = std::move(sch->first);
  auto rest = sch->second;
  // The query goes before the authority is split, so a '/' or '@' inside it is not taken for a
  // delimiter.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    // "mailto:a" keeps "a" as opaque text, with no host or path.
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    if (viaRequest) return Fail(ErrorKind::other, "invalid URI for request");
    // "1a:b" fails here: GetScheme finds no scheme in it, yet its first segment holds a colon.
    auto segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos)
      return Fail(ErrorKind::other, "first path segment in URL cannot contain colon");
  }
  if ((!u.scheme.empty() || (!viaRequest && !rest.starts_with("///"))) && rest.starts_with("//")) {
    auto authority = rest.substr(2);
    rest = {};
    if (auto i = authority.find('/'); i != std::string_view::npos) {
      rest = authority.substr(i);
      authority = authority.substr(0, i);
    }
    auto hostPart = authority;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      auto userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo)) return Fail(ErrorKind::other, "net/url: invalid userinfo");
      u.userinfo = std::string(userinfo);
      hostPart = authority.substr(at + 1);
    }
    auto host = ParseHost(hostPart);
    if (!host) return Fail(host.error());
    u.host = std::move(*host);
  }
  auto path = Unescape(rest, Mode::path);
  if (!path) return Fail(path.error());
  u.path = std::move(*path);
  // "/a%2Fb" decodes to "/a/b", which Escape writes differently, so the spelling is kept. "/a%20b"
  // comes back unchanged and leaves rawPath empty.
  if (Escape(u.path, Mode::path) != rest) u.rawPath = std::string(rest);
  return u;
}

Error ParseError(std::string_view url, const Error& e) {
  return Error::Other(Sprintf("parse %q: %s", std::string(url), e.message));
}

// Looser than Escape: characters such as '!' and '[' may stand raw here though Escape would encode
// them, so that spelling survives. '%' passes too, as Unescape checks its digits.
bool ValidEncoded(std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (ShouldEscape(c, Mode::path)) return false;
    }
  }
  return true;
}

}  // namespace

Result<Url> Url::Parse(std::string_view text) {
  // The fragment is cut first, so a '?' after the '#' starts no query. Without a '#', hash is npos
  // and main is the whole text.
  auto hash = text.find('#');
  auto main = text.substr(0, hash);
  auto u = ParseNoFragment(main, false);
  if (!u) return Fail(ParseError(main, u.error()));
  if (hash != std::string_view::npos) {
    auto frag = Unescape(text.substr(hash + 1), Mode::fragment);
    if (!frag) return Fail(ParseError(text, frag.error()));
    u->fragment = std::move(*frag);
  }
  return u;
}

// A '#' is not split off here: "/a#b" is all path, and EscapedPath writes it as "/a%23b".
Result<Url> Url::ParseRequestUri(std::string_view text) {
  auto u = ParseNoFragment(text, true);
  if (!u) return Fail(ParseError(text, u.error()));
  return u;
}

std::string Url::EscapedPath() const {
  // rawPath counts only while it still decodes to path. If path is changed to "/c" and rawPath
  // remains "/a%2Fb", the result is "/c".
  if (!rawPath.empty() && ValidEncoded(rawPath)) {
    auto p = Unescape(rawPath, Mode::path);
    if (p && *p == path) return rawPath;
  }
  // Escape would turn this into "%2A".
  if (path == "*") return "*";
  return Escape(path, Mode::path);
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || !userinfo.empty()) {
      if (!host.empty() || !path.empty() || !userinfo.empty()) out += "//";
      if (!userinfo.empty()) out += userinfo + "@";
      out += host;
    }
    auto p = EscapedPath();
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    if (out.empty()) {
      // A relative path whose first segment holds a colon would read as a scheme.
      auto seg = std::string_view(p).substr(0, p.find('/'));
      if (seg.find(':') != std::string_view::npos) out += "./";
    }
    out += p;
  }
  if (!rawQuery.empty()) out += "?" + rawQuery;
  if (!fragment.empty()) out += "#" + Escape(fragment, Mode::fragment);
  return out;
}

std::string Url::Hostname() const {
  std::string_view h = host;
  // In "[::1]" the last colon starts ":1]", which is no valid port, so nothing is cut and only the
  // brackets go.
  if (auto colon = h.rfind(':'); colon != std::string_view::npos && ValidOptionalPort(h.substr(colon)))
    h = h.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string Url::Port() const {
  std::string_view h = host;
  auto colon = h.rfind(':');
  if (colon == std::string_view::npos || !ValidOptionalPort(h.substr(colon))) return {};
  if (h.front() == '[' && h.find(']') > colon) return {};
  return std::string(h.substr(colon + 1));
}

std::string Url::RequestURI() const {
  std::string out = opaque;
  if (out.empty()) {
    out = EscapedPath();
    if (out.empty()) out = "/";
  } else if (out.starts_with("//")) {
    out = scheme + ":" + out;
  }
  if (!rawQuery.empty()) out += "?" + rawQuery;
  return out;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::queryComponent); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::queryComponent); }
std::string PathEscape(std::string_view s) { return Escape(s, Mode::pathSegment); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::pathSegment); }

std::string EncodeValues(const Values& v) {
  std::string out;
  // A name with several values is repeated, as in "a=1&a=2", and a name with an empty list writes
  // nothing.
  for (const auto& [name, list] : v) {
    auto key = QueryEscape(name);
    for (const auto& value : list) {
      if (!out.empty()) out += '&';
      out += key + "=" + QueryEscape(value);
    }
  }
  return out;
}

Result<Values> ParseQuery(std::string_view query) {
  Values v;
  std::optional<Error> first;
  while (!query.empty()) {
    // Pairs are split before decoding, so "%26" and "%3B" count as data. "a=1&a=2&b" gives a the
    // values "1" and "2", and b one empty value.
    auto amp = query.find('&');
    auto part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (part.find(';') != std::string_view::npos) {
      if (!first) first = Error::Other("invalid semicolon separator in query");
      continue;
    }
    if (part.empty()) continue;
    // Only the first '=' separates: "a=b=c" has the value "b=c".
    auto eq = part.find('=');
    auto key = QueryUnescape(part.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1));
    if (!key || !value) {
      if (!first) first = key ? value.error() : key.error();
      continue;
    }
    v[*key].push_back(std::move(*value));
  }
  // One bad pair fails the whole query: the caller gets the first error and none of the pairs.
  if (first) return Fail(*first);
  return v;
}

}  // namespace mv::http
