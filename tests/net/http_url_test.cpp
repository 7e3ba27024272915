/*
 * Checks how URLs are split, written back, refused and turned into request targets, query strings
 * and dial addresses. Most tests walk a table of literal inputs and compare each result with the
 * exact text expected, error messages included. The tests share no state and need neither a loop
 * nor a socket, so they can run in any order.
 */
#include "net/http_transport.hpp"
#include "net/url.hpp"

#include <gtest/gtest.h>

namespace mv::http {
namespace {

// `path` is unescaped while RequestURI keeps the escapes as written: /a%2Fb has the path /a/b but
// is still requested as /a%2Fb. An empty path is requested as "/". `host` keeps brackets and port,
// and Hostname drops both.
TEST(Url, ParsesTheParts) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    const char* path;
    const char* query;
    const char* hostname;
    const char* port;
    const char* requestUri;
  } cases[] = {
      {"https://cdn.example.com", "https", "cdn.example.com", "", "", "cdn.example.com", "", "/"},
      {"HTTPS://cdn.example.com:8443/a/b?x=1&y=2", "https", "cdn.example.com:8443", "/a/b",
       "x=1&y=2", "cdn.example.com", "8443", "/a/b?x=1&y=2"},
      {"http://[::1]:80/p", "http", "[::1]:80", "/p", "", "::1", "80", "/p"},
      {"http://[fe80::1]/", "http", "[fe80::1]", "/", "", "fe80::1", "", "/"},
      {"http://u:p@h.test/a%20b", "http", "h.test", "/a b", "", "h.test", "", "/a%20b"},
      {"/relative/path?q", "", "", "/relative/path", "q", "", "", "/relative/path?q"},
      {"http://h.test/a%2Fb", "http", "h.test", "/a/b", "", "h.test", "", "/a%2Fb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = Url::Parse(c.text);
    ASSERT_TRUE(u) << u.error().message;
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->rawQuery, c.query);
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
    EXPECT_EQ(u->RequestURI(), c.requestUri);
  }
}

// The message quotes the input with control characters escaped. In the raw strings, \r\n is
// therefore a backslash and a letter, not a line break.
TEST(Url, ErrorsReadLikeGo) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"://x", R"(parse "://x": missing protocol scheme)"},
      {"http://h.test:port/", R"(parse "http://h.test:port/": invalid port ":port" after host)"},
      {"http://bad host/", R"(parse "http://bad host/": invalid character " " in host name)"},
      {"http://h.test/%zz", R"(parse "http://h.test/%zz": invalid URL escape "%zz")"},
      {"1a:b/c", R"(parse "1a:b/c": first path segment in URL cannot contain colon)"},
      {"http://h.test/\r\n", R"(parse "http://h.test/\r\n": net/url: invalid control character in URL)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
  };
  for (const auto& c : cases) {
    auto u = Url::Parse(c.text);
    ASSERT_FALSE(u) << c.text;
    EXPECT_EQ(u.error().message, c.error);
  }
  // A segment with a colon after the first one is a path, not a scheme.
  EXPECT_TRUE(Url::Parse("ab/c:d"));
}

// Escapes must survive even where they were not needed: %41 in the query stays as it is and does
// not become A.
TEST(Url, StringRoundTrips) {
  for (const char* text : {"https://cdn.example.com:8443/a/b?x=1#frag", "http://[::1]:80/p",
                           "http://h.test/a%20b", "https://h.test", "mailto:someone@h.test",
                           "http://h.test/a%2Fb?q=%41"}) {
    auto u = Url::Parse(text);
    ASSERT_TRUE(u) << text;
    EXPECT_EQ(u->String(), text);
  }
}

TEST(Url, RequestTargets) {
  auto origin = Url::ParseRequestUri("/x/y?z");
  ASSERT_TRUE(origin);
  EXPECT_EQ(origin->path, "/x/y");
  auto absolute = Url::ParseRequestUri("http://h.test:81/p");
  ASSERT_TRUE(absolute);
  EXPECT_EQ(absolute->host, "h.test:81");
  // A target must be absolute or begin with a slash, so a bare word and an empty string are
  // refused.
  EXPECT_FALSE(Url::ParseRequestUri("relative"));
  EXPECT_FALSE(Url::ParseRequestUri(""));
}

TEST(Url, FormValuesAreSortedAndEscaped) {
  Values v{{"v", {"1"}}, {"el", {"a label with spaces"}}, {"an", {"x&y=z"}}, {"ev", {"-5"}}};
  // Keys come out sorted, whatever order they were given in. A space becomes + in a query but %20
  // in a path segment, as the last check shows.
  EXPECT_EQ(EncodeValues(v), "an=x%26y%3Dz&el=a+label+with+spaces&ev=-5&v=1");
  auto back = ParseQuery("an=x%26y%3Dz&el=a+label+with+spaces&ev=-5&v=1");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);
  EXPECT_FALSE(ParseQuery("a=%zz"));
  EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");
}

// The port is added only when the URL has none, and an IPv6 host keeps its brackets so that the
// port can be told from the address.
TEST(Url, CanonicalAddrAddsTheSchemePort) {
  struct Case {
    const char* url;
    const char* addr;
  } cases[] = {
      {"https://h.test/", "h.test:443"},      {"http://h.test/", "h.test:80"},
      {"https://h.test:8443/", "h.test:8443"}, {"http://[::1]/", "[::1]:80"},
      {"https://[::1]:9/", "[::1]:9"},
  };
  for (const auto& c : cases) {
    auto u = Url::Parse(c.url);
    ASSERT_TRUE(u);
    EXPECT_EQ(CanonicalAddr(*u), c.addr) << c.url;
  }
}

}  // namespace
}  // namespace mv::http
