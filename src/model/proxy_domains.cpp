#include "model/proxy_domains.hpp"

namespace mv {

DomainSet ParseProxyDomains(std::string_view text, std::size_t maxLine) {
  DomainSet set;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::size_t len = nl == std::string_view::npos ? text.size() : nl;
    if (len > maxLine) break;
    std::string_view line = text.substr(0, len);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    auto first = line.find_first_not_of(" \r\n");
    // A blank line would become the empty name, which every host name ends with.
    if (first == std::string_view::npos) continue;
    line = line.substr(first, line.find_last_not_of(" \r\n") - first + 1);
    if (line.front() == '#') continue;
    set.emplace(line);
  }
  return set;
}

}  // namespace mv
