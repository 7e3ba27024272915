// URLs as the rest of the program uses them: parsed the way Go's net/url does (the error
// texts too), with the host kept as written and the path kept both decoded and as sent.
#pragma once

#include "base/error.hpp"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace mv::http {

struct Url {
  std::string scheme;    // lower-case; empty for a relative reference
  std::string opaque;    // "mailto:x" style remainder, when the URL has no "//"
  std::string userinfo;  // as written, without the "@"
  std::string host;      // host[:port] as written ("[::1]:80" keeps its brackets)
  std::string path;      // decoded
  std::string rawPath;   // the path as written, when that differs from the default encoding
  std::string rawQuery;  // without the "?"
  std::string fragment;  // decoded, without the "#"

  // Errors read like Go's: `parse "://x": missing protocol scheme`.
  static Result<Url> Parse(std::string_view text);
  // Parses the target of a request line: "/path?q", an absolute URL, or "*".
  static Result<Url> ParseRequestUri(std::string_view text);

  std::string String() const;
  // The host without the port and without IPv6 brackets.
  std::string Hostname() const;
  // The port as written, or empty.
  std::string Port() const;
  // The path as it goes on the wire.
  std::string EscapedPath() const;
  // Path and query for a request line; "/" when the path is empty.
  std::string RequestURI() const;
};

// application/x-www-form-urlencoded values; Encode sorts by name, as Go's url.Values does.
using Values = std::map<std::string, std::vector<std::string>>;
std::string EncodeValues(const Values& v);
Result<Values> ParseQuery(std::string_view query);

// Query-component escaping (space as "+").
std::string QueryEscape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);
// Path-segment escaping (space as "%20").
std::string PathEscape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);

}  // namespace mv::http
