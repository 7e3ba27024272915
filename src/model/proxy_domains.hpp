// The embedded list of blocked domains, data/domains.txt.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>

namespace mv {

using DomainSet = std::unordered_set<std::string>;

// The longest line read; a longer one ends the reading and the names before it stay.
inline constexpr std::size_t kMaxDomainLine = 65536;

// One name per line, stripped of spaces, CR and LF at both ends; lines starting with "#"
// are comments.
DomainSet ParseProxyDomains(std::string_view text, std::size_t maxLine = kMaxDomainLine);

}  // namespace mv
