// What the applier's tests share: a signing key made for the run, options that carry a
// correct digest and signature for a given file, and a directory's whole content.
#pragma once

#include "updater/apply_update.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace mvtest {

// An RSA-2048 key pair generated once per test program; nothing is read from disk.
class UpdateSigner {
 public:
  static const UpdateSigner& Get();
  static UpdateSigner Generate();
  mv::RsaPublicKey PublicKey() const;  // read back through the product's PEM loader
  // RSASSA-PKCS1-v1_5 with SHA-256 over `file`, as the update service signs.
  std::string Sign(std::string_view file) const;

 private:
  explicit UpdateSigner(std::string publicPem, std::shared_ptr<void> key)
      : publicPem_(std::move(publicPem)), key_(std::move(key)) {}
  std::string publicPem_;
  std::shared_ptr<void> key_;  // EVP_PKEY
};

std::string Sha256(std::string_view data);

// Options under which `newFile` is a valid update of `target`.
mv::update::ApplyOptions ValidOptions(const std::filesystem::path& target,
                                      std::string_view newFile);

// Every entry of `dir`: name -> content, or "-> <target>" for a symbolic link.
using DirContent = std::map<std::string, std::string>;
DirContent ReadDir(const std::filesystem::path& dir);

void WriteFile(const std::filesystem::path& path, std::string_view data);
std::string ReadFile(const std::filesystem::path& path);

}  // namespace mvtest
