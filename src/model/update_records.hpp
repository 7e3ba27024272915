// The update check: what the client sends and what the update service answers.
#pragma once

#include "base/json_record.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace mv::autoupdate {

struct Params {
  std::int32_t Version = 0;  // the client leaves it 0
  std::string AppVersion;    // the running version
  std::string OS;
  std::string Arch;
  std::string Checksum;  // lower-case hex SHA-256 of the running executable
  std::optional<StringMap> Tags;  // the client sends null

  std::string String() const;
  bool operator==(const Params&) const = default;
};
MV_JSON_RECORD_KEYS(Params, (Version, "version"), (AppVersion, "app_version"), (OS, "os"),
                    (Arch, "arch"), (Checksum, "checksum"), (Tags, "tags"))

struct Result {
  std::string Initiative;  // received, not acted upon
  std::string Url;         // the complete new executable
  std::string PatchUrl;    // a binary patch
  std::string PatchType;   // "bsdiff" or empty
  std::string Version;     // the version on offer
  std::string Checksum;    // hex SHA-256 of the new executable
  std::string Signature;   // hex RSA signature of that digest

  std::string String() const;
  bool operator==(const Result&) const = default;
};
MV_JSON_RECORD_KEYS(Result, (Initiative, "initiative"), (Url, "url"), (PatchUrl, "patch_url"),
                    (PatchType, "patch_type"), (Version, "version"), (Checksum, "checksum"),
                    (Signature, "signature"))

}  // namespace mv::autoupdate
