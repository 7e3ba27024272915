// The product's resource archive for a client that a test starts on its own, without a
// service: every address in its config.json is one that no other program may want, so that
// the client runs beside the demo and beside other tests' clients.
#pragma once

#include "support/temp_dir.hpp"

#include <filesystem>
#include <string>

namespace mvtest {

// Unpacks the build's product archive under dir, points the local proxies at ports the system
// picks and the fronts at port 0 (which refuses every connection, where the product's
// localhost:18443 could reach a running demo's service), runs `edit` (a shell command, may be
// empty) in the unpacked folder, and packs the result as dir/client.tar, which it returns.
std::filesystem::path OfflineArchive(const TempDir& dir, const std::string& edit = "");

}  // namespace mvtest
