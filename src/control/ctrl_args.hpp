// Where control requests go: the three base URLs of the control server, each with its
// ordered list of domain-fronting round trippers. Built once at start-up, then read-only.
#pragma once

#include "base/error.hpp"
#include "model/client_config.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"

#include <string>
#include <vector>

namespace mv {

using RoundTripperList = std::vector<http::RoundTripperPtr>;

struct CtrlArgs {
  http::Url AccountCtrlUrl;
  RoundTripperList AccountCtrlRT;
  http::Url ProxyCtrlUrl;
  RoundTripperList ProxyCtrlRT;
  http::Url UpdateCtrlUrl;
  RoundTripperList UpdateCtrlRT;
};

// One MeekRoundTripper per entry "front-URL,host", in order. An entry that is not exactly
// two parts, or whose front does not parse as a URL, is skipped silently.
RoundTripperList parseMeekRoundTripperList(const std::vector<std::string>& entries);

// The control arguments of the configuration. Fails on the first URL that does not parse,
// then when no account or no proxy round tripper is left (none for updates is fine).
Result<CtrlArgs> NewCtrlArgs(const clientConfig& config);

}  // namespace mv
