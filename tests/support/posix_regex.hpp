// Pattern matching for tests, on POSIX extended expressions. std::regex pulls GCC 12's false
// -Wmaybe-uninitialized (inside its std::function states) into every file that uses it when
// built with the sanitizers, and a warning-free build is the rule.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mv::test {

// The first match of `pattern` in `text`: the whole match, then each group ("" for a group
// that took no part). nullopt when there is none; a bad pattern fails the calling test.
std::optional<std::vector<std::string>> ReSearch(std::string_view text, const std::string& pattern);
// Every non-overlapping match, in order.
std::vector<std::vector<std::string>> ReSearchAll(std::string_view text, const std::string& pattern);
// A match of the whole text.
std::optional<std::vector<std::string>> ReMatch(std::string_view text, const std::string& pattern);

}  // namespace mv::test
