// Where control requests go: the three base URLs of the control server, each with its
// ordered list of domain-fronting round trippers (one front's round trippers share its
// connections). Built once at start-up, then read-only.
#pragma once

#include "base/error.hpp"
#include "model/client_config.hpp"
#include "net/http_client.hpp"
#include "net/http_transport.hpp"
#include "net/url.hpp"

#include <map>
#include <memory>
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

// The pooled transport of each front, by the front's URL: round trippers of one front share
// its connections and its TLS session.
using FrontTransports = std::map<std::string, std::shared_ptr<http::Transport>>;

// One MeekRoundTripper per entry "front-URL,host", in order. An entry that is not exactly
// two parts, or whose front does not parse as a URL, is skipped silently. Entries of one
// front share the transport `fronts` holds for it (made on first use).
RoundTripperList parseMeekRoundTripperList(const std::vector<std::string>& entries,
                                           FrontTransports& fronts);

// The control arguments of the configuration. Fails on the first URL that does not parse,
// then when no account or no proxy round tripper is left (none for updates is fine).
Result<CtrlArgs> NewCtrlArgs(const clientConfig& config);

}  // namespace mv
