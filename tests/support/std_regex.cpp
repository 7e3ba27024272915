// The pattern functions of posix_regex.hpp on std::regex's POSIX extended grammar, for the
// Windows build, whose C library has no <regex.h>.
#include "support/posix_regex.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace mv::test {
namespace {

std::optional<std::regex> Compile(const std::string& pattern) {
  try {
    return std::regex(pattern, std::regex::extended);
  } catch (const std::regex_error&) {
    ADD_FAILURE() << "bad pattern: " << pattern;
    return std::nullopt;
  }
}

std::vector<std::string> Groups(const std::smatch& m) {
  std::vector<std::string> out;
  for (const auto& g : m) out.push_back(g.matched ? g.str() : std::string());
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> ReSearch(std::string_view text, const std::string& pattern) {
  auto re = Compile(pattern);
  if (!re) return std::nullopt;
  const std::string s(text);
  std::smatch m;
  if (!std::regex_search(s, m, *re)) return std::nullopt;
  return Groups(m);
}

std::vector<std::vector<std::string>> ReSearchAll(std::string_view text, const std::string& pattern) {
  std::vector<std::vector<std::string>> all;
  auto re = Compile(pattern);
  if (!re) return all;
  const std::string s(text);
  for (auto it = std::sregex_iterator(s.begin(), s.end(), *re); it != std::sregex_iterator(); ++it) {
    all.push_back(Groups(*it));
  }
  return all;
}

std::optional<std::vector<std::string>> ReMatch(std::string_view text, const std::string& pattern) {
  auto re = Compile(pattern);
  if (!re) return std::nullopt;
  const std::string s(text);
  std::smatch m;
  if (!std::regex_match(s, m, *re)) return std::nullopt;
  return Groups(m);
}

}  // namespace mv::test
