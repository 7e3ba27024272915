// The newer build the update service offers: its file, SHA-256 and signature (RSA PKCS#1
// v1.5 over the SHA-256 digest, made with the deployment's update key), and a bsdiff patch
// from one older build.
#pragma once

#include "base/error.hpp"
#include "model/update_records.hpp"

#include <optional>
#include <string>

namespace mv::refsvc {

struct UpdateOfferOptions {
  std::string file;     // the new executable
  std::string version;  // its version
  std::string base;     // an older build to patch from; empty: no patch
  std::string keyPath;  // PEM private key that signs
  std::string workDir;  // where the patch is made
  std::string tamper;   // a UpdateOffer::Tamper name, or empty
};

// Files are served under this path, on the update host.
inline constexpr std::string_view kUpdateFilesPath = "/files/";

class UpdateOffer {
 public:
  // What a spoilt offer gets wrong: the checksum or the signature it announces (a digit
  // changed), an empty signature, or files that are missing (404 with an HTML page).
  enum class Tamper { none, checksum, signature, emptySignature, missing };

  // Hashes and signs the file, and runs `bsdiff` to make the patch when there is a base.
  static Result<UpdateOffer> Make(const UpdateOfferOptions& opt);

  // The answer to a check: none (no update) when the client runs this build or a version
  // that is not older. `urlBase` is "https://host" of the update host. The patch is offered
  // to a client whose checksum is the base build's.
  std::optional<autoupdate::Result> Answer(const autoupdate::Params& p,
                                           const std::string& urlBase) const;

  // The file served under kUpdateFilesPath + `name`, or empty.
  std::string PathOf(std::string_view name) const;

  const std::string& version() const { return version_; }
  const std::string& checksum() const { return checksum_; }
  const std::string& signature() const { return signature_; }

 private:
  Tamper tamper_ = Tamper::none;
  std::string version_, file_, fileName_, checksum_, signature_;
  std::string patch_, patchName_, baseChecksum_;
};

// Whether dotted version `a` is newer than `b` ("0.10.0" > "0.9.6"; numeric parts compare
// as numbers, others as text; a missing part counts as older).
bool VersionNewer(std::string_view a, std::string_view b);

}  // namespace mv::refsvc
