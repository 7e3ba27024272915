// The self-update applier: turns a download into the new executable, checks it against the
// expected digest and the service's signature, and puts it in place of the old one.
#pragma once

#include "base/error.hpp"
#include "proto/utils.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mv::update {

struct ApplyOptions {
  std::filesystem::path TargetPath;        // the executable to replace
  std::string Checksum;                    // expected SHA-256 of the new file, raw 32 bytes
  std::optional<RsaPublicKey> PublicKey;   // verifies Signature
  std::string Signature;                   // RSASSA-PKCS1-v1_5 over that SHA-256, raw bytes
  bool Bsdiff = false;                     // the download is a BSDIFF40 patch of the target
};

struct ApplyError {
  Error err;                       // what failed
  std::optional<Error> rollback;   // set when putting the old file back failed too
};

// In order: the new file (the patched target, or the download itself); its SHA-256 against
// Checksum ("Updated file has wrong checksum. Expected: %x, got: %x"); the signature over
// that digest. Then, in the directory of the target's real file (symbolic links resolved),
// ".<name>.new" is written and synced, ".<name>.old" removed, the target renamed to
// ".<name>.old" and ".<name>.new" to the target; should that last step fail, the old file is
// renamed back (its failure fills `rollback`). Last, ".<name>.old" is removed, or hidden when
// it cannot be. A missing checksum, signature or key fails before anything is written; any
// failure but a failed rollback leaves the target as it was and no ".new" behind.
// Blocking (file I/O): the caller runs it off the network thread.
std::expected<void, ApplyError> Apply(std::string_view download, const ApplyOptions& opt);

// Whether Apply could put a new file in place of `target`: it resolves the target as Apply
// does and tries what can refuse the swap there (a directory that takes no new file, a
// target that may not be renamed), so that nothing is downloaded for an install that
// cannot happen. Blocking, like Apply.
Result<void> CheckInstallable(const std::filesystem::path& target);

}  // namespace mv::update
