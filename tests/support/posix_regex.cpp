/*
 * Compiles the pattern anew for each call and runs it through one shared search step, which turns
 * regexec's offsets into strings. The repeated search feeds the end offset of one match back in as
 * the start of the next, and the whole-text match is an ordinary search with an anchored group
 * around the pattern.
 */
#include "support/posix_regex.hpp"

#include <gtest/gtest.h>
#include <regex.h>


namespace mv::test {

namespace {

struct Compiled {
  regex_t re{};
  bool ok = false;
  explicit Compiled(const std::string& pattern) {
    ok = regcomp(&re, pattern.c_str(), REG_EXTENDED) == 0;
    if (!ok) ADD_FAILURE() << "bad pattern: " << pattern;
  }
  ~Compiled() {
    if (ok) regfree(&re);
  }
  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;
};

// regexec wants a NUL-terminated subject; `from` is where this search starts in it.
std::optional<std::vector<std::string>> searchFrom(const Compiled& c, const std::string& text,
                                                   std::size_t from, std::size_t* end) {
  if (!c.ok) return std::nullopt;
  std::vector<regmatch_t> m(c.re.re_nsub + 1);
  // Without this flag `^` would match again at each resumed offset.
  const int flags = from > 0 ? REG_NOTBOL : 0;
  if (regexec(&c.re, text.c_str() + from, m.size(), m.data(), flags) != 0) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& g : m)
    out.push_back(g.rm_so < 0 ? std::string() : text.substr(from + g.rm_so, g.rm_eo - g.rm_so));
  // An empty match steps one byte further, or ReSearchAll would find it forever: `x*` on "ab"
  // matches at 0, 1 and 2, and the next offset, 3, ends the loop.
  if (end) *end = from + (m[0].rm_eo > m[0].rm_so ? m[0].rm_eo : m[0].rm_eo + 1);
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> ReSearch(std::string_view text, const std::string& pattern) {
  const Compiled c(pattern);
  return searchFrom(c, std::string(text), 0, nullptr);
}

std::vector<std::vector<std::string>> ReSearchAll(std::string_view text, const std::string& pattern) {
  const Compiled c(pattern);
  const std::string s(text);
  std::vector<std::vector<std::string>> all;
  for (std::size_t at = 0; at <= s.size();) {
    auto m = searchFrom(c, s, at, &at);
    if (!m) break;
    all.push_back(std::move(*m));
  }
  return all;
}

std::optional<std::vector<std::string>> ReMatch(std::string_view text, const std::string& pattern) {
  return ReSearch(text, "^(" + pattern + ")$").transform([](std::vector<std::string> m) {
    m.erase(m.begin() + 1);  // the group added around the pattern
    return m;
  });
}

}  // namespace mv::test
