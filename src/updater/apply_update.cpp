#include "updater/apply_update.hpp"

#include "base/printf.hpp"
#include "platform/file_io.hpp"
#include "updater/bspatch.hpp"
#include "updater/file_swap.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <memory>
#include <system_error>

namespace mv::update {
namespace {

namespace fs = std::filesystem;

std::unexpected<ApplyError> Failed(Error err) {
  return std::unexpected(ApplyError{std::move(err), std::nullopt});
}

std::string Sha256(std::string_view data) {
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         reinterpret_cast<unsigned char*>(digest.data()));
  return digest;
}

// RSASSA-PKCS1-v1_5 with SHA-256, given the digest.
Result<void> VerifySignature(EVP_PKEY* key, std::string_view digest, std::string_view sig) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                  EVP_PKEY_CTX_free);
  const bool ok =
      ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
      EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                      reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) == 1;
  // A failed verification leaves its reasons on this thread's OpenSSL error queue, where a
  // later call would take them for its own.
  ERR_clear_error();
  if (!ok) return Fail(ErrorKind::other, "update signature does not verify");
  return {};
}

// The real file behind the target's name, so that the swap happens beside it rather than
// beside a link to it (which may sit in another directory).
Result<fs::path> RealTarget(const fs::path& target) {
  std::error_code ec;
  fs::path real = fs::canonical(target, ec);
  if (ec) {
    return Fail(ErrorKind::other, Sprintf("update target %s: %s", target.string(), ec.message()));
  }
  if (!fs::is_regular_file(real, ec)) {
    return Fail(ErrorKind::other, Sprintf("update target %s is not a regular file", real.string()));
  }
  return real;
}

}  // namespace

Result<void> CheckInstallable(const fs::path& target) {
  auto real = RealTarget(target);
  if (!real) return Fail(real.error());
  return CheckSwap(*real);
}

std::expected<void, ApplyError> Apply(std::string_view download, const ApplyOptions& opt) {
  if (opt.Checksum.empty()) return Failed(Error::Other("update has no checksum"));
  if (opt.Signature.empty()) return Failed(Error::Other("update has no signature"));
  if (!opt.PublicKey || opt.PublicKey->get() == nullptr) {
    return Failed(Error::Other("no public key to verify the update with"));
  }
  auto target = RealTarget(opt.TargetPath);
  if (!target) return Failed(target.error());

  std::string patched;
  std::string_view content = download;
  if (opt.Bsdiff) {
    auto old = platform::ReadWholeFile(*target);
    if (!old) return Failed(old.error());
    auto result = Bspatch(*old, download);
    if (!result) return Failed(result.error());
    patched = std::move(*result);
    content = patched;
  }

  const std::string digest = Sha256(content);
  if (digest != opt.Checksum) {
    return Failed(Error::Other(Sprintf("Updated file has wrong checksum. Expected: %x, got: %x",
                                       opt.Checksum, digest)));
  }
  if (auto v = VerifySignature(opt.PublicKey->get(), digest, opt.Signature); !v) {
    return Failed(v.error());
  }
  return SwapInFile(*target, content);
}

}  // namespace mv::update
