// The one way to the control server: a request sent through an ordered list of fronting
// round trippers, moving on only when a front fails or answers 501 or above.
#pragma once

#include "base/json_record.hpp"
#include "control/ctrl_args.hpp"
#include "net/http_client.hpp"

#include <string>

namespace mv {

inline constexpr std::string_view kCtrlMethod = "POST";

// What one front may take for a whole request, answer body included. A front that drips
// its answer would otherwise hold every caller (the tunnel's start among them) for as long
// as it likes.
inline constexpr Duration kCtrlRequestLimit = std::chrono::seconds(30);

// `base` with its path replaced by `path` (scheme, host and query stay), as text.
std::string CtrlUrl(const http::Url& base, std::string_view path);

// Each round tripper in turn gets a fresh request (`method`, `url`, `headers`, `body`):
// - a transport error is logged and the next one is tried; so is a front that has not
//   answered in full within `limit` of its request's start;
// - 200 returns the response with its body read (the caller reads it from memory and
//   closes it);
// - any other status up to 500 ends at once with that ErrorStatus;
// - 501 and above is logged and the next one is tried.
// A request that cannot be built fails at once; an exhausted or empty list fails with
// "all transport failed".
awaitable<Result<http::Response>> ctrlRoundTrip(RoundTripperList rts, std::string url,
                                                std::string method, StringMap headers,
                                                std::string body,
                                                Duration limit = kCtrlRequestLimit);

// POST with the single header "Content-Type: application/json".
awaitable<Result<http::Response>> ctrlRoundTripPostJson(RoundTripperList rts, std::string url,
                                                        std::string body,
                                                        Duration limit = kCtrlRequestLimit);

}  // namespace mv
