// Recovery from a run that ended without removing its setting (killed, crashed, power cut):
// the desktop would keep pointing at a PAC script nobody serves any more.
#pragma once

#include "base/loop.hpp"
#include "base/time.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace mv {

// How long a leftover address's server may take to answer before it counts as gone.
inline constexpr Duration kStalePacProbeLimit = std::chrono::seconds(2);

// The port of a PAC URL of this client's form, http://127.0.0.1:PORT/<32 lower-case letters
// and digits>/mvx.pac; nothing for any other address.
std::optional<int> OwnPacUrlPort(std::string_view url);

// Whether `url` is still served (a 200 answer within `limit`).
awaitable<bool> PacStillServed(std::string url, Duration limit);

}  // namespace mv
