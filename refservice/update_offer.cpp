/*
 * Prepares one signed build up front and answers update checks from the stored results. Make
 * checks the options, hashes and signs the build and, given a base, has bsdiff write a patch.
 * Answer compares a client's checksum and version with the build and composes the URLs, whose last
 * element PathOf later maps back to a file on disk. Hashing happens in Make alone, so a build
 * replaced on disk afterwards no longer matches the announced checksum and signature until an
 * offer is made anew.
 */
#include "refservice/update_offer.hpp"

#include "platform/run_program.hpp"
#include "base/hex.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <openssl/rsa.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

namespace mv::refsvc {
namespace {

struct Digests {
  std::string checksum;   // hex SHA-256
  std::string signature;  // hex
};

Error OpenSslError(std::string what) { return Error::Other(what + " failed"); }

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Error::NotFound("open " + path + ": no such file"));
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Fail(Error::Other("read " + path + " failed"));
  return s;
}

// SHA-256 of the file and the signature over that digest, from one pass over the file.
Result<Digests> HashAndSign(const std::string& path, EVP_PKEY* key) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Error::NotFound("open " + path + ": no such file"));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sign(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Owned by the signing context and freed with it, so it must not be freed here.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!sign || !hash || EVP_DigestSignInit(sign.get(), &pctx, EVP_sha256(), nullptr, key) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1 ||
      EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) != 1)
    return Fail(OpenSslError("signing set-up"));
  std::vector<char> buf(1 << 16);
  while (in) {
    // A short last read sets the stream's fail bit yet still delivers bytes, so gcount decides
    // what gets hashed: a file of 100000 bytes comes as 65536 and then 34464.
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    if (EVP_DigestSignUpdate(sign.get(), buf.data(), n) != 1 ||
        EVP_DigestUpdate(hash.get(), buf.data(), n) != 1)
      return Fail(OpenSslError("hashing"));
  }
  if (in.bad()) return Fail(Error::Other("read " + path + " failed"));
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned digestLen = 0;
  if (EVP_DigestFinal_ex(hash.get(), digest, &digestLen) != 1) return Fail(OpenSslError("hashing"));
  std::size_t sigLen = 0;
  // With a null buffer this only reports the largest size the signature can have; the second call
  // writes it and sets the real length, to which the buffer is then cut.
  if (EVP_DigestSignFinal(sign.get(), nullptr, &sigLen) != 1) return Fail(OpenSslError("signing"));
  std::vector<std::uint8_t> sig(sigLen);
  if (EVP_DigestSignFinal(sign.get(), sig.data(), &sigLen) != 1) return Fail(OpenSslError("signing"));
  sig.resize(sigLen);
  return Digests{HexEncode({digest, digestLen}), HexEncode(sig)};
}

Result<std::shared_ptr<EVP_PKEY>> LoadPrivateKey(const std::string& path) {
  auto pem = ReadFile(path);
  if (!pem) return Fail(pem.error());
  // The BIO reads straight from the string's memory without copying it, so pem has to outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())),
                                                BIO_free);
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (!key || EVP_PKEY_base_id(key) != EVP_PKEY_RSA) {
    // Freeing a null key does nothing, so this one branch serves both text that did not parse and
    // a key of another type.
    EVP_PKEY_free(key);
    return Fail(Error::Other("update key " + path + " is no RSA private key"));
  }
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// Only names that are safe as one path element and in a URL.
bool SafeVersion(std::string_view v) {
  // Both dot names would pass the character test below, yet mean directories when used as a path
  // element.
  if (v.empty() || v == "." || v == "..") return false;
  for (char c : v) {
    // The cast matters because isalnum is undefined for negative values, which a plain char can
    // hold.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return false;
  }
  return true;
}

}  // namespace

// Compares part by part from the left and stops at the first difference: "0.10.0" against "0.9.6"
// is settled by 10 > 9. When one side runs out first, the longer is newer, so "1.2.0" beats "1.2".
// Equal versions give false.
bool VersionNewer(std::string_view a, std::string_view b) {
  auto next = [](std::string_view& s) {
    auto dot = s.find('.');
    auto part = s.substr(0, dot);
    s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
    return part;
  };
  // Accepts a part only if all of it is digits and fits 64 bits. Otherwise both parts are compared
  // as text, where "rc2" ranks above "rc10".
  auto number = [](std::string_view p, std::uint64_t& out) {
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), out);
    return ec == std::errc() && ptr == p.data() + p.size();
  };
  while (!a.empty() || !b.empty()) {
    if (b.empty()) return true;
    if (a.empty()) return false;
    auto pa = next(a), pb = next(b);
    std::uint64_t na = 0, nb = 0;
    if (number(pa, na) && number(pb, nb)) {
      if (na != nb) return na > nb;
    } else if (pa != pb) {
      return pa > pb;
    }
  }
  return false;
}

Result<UpdateOffer> UpdateOffer::Make(const UpdateOfferOptions& opt) {
  if (!SafeVersion(opt.version))
    return Fail(Error::Other("update version must be letters, digits, '.', '-' or '_'"));
  static const std::pair<std::string_view, Tamper> kTampers[] = {
      {"", Tamper::none},
      {"checksum", Tamper::checksum},
      {"signature", Tamper::signature},
      {"empty-signature", Tamper::emptySignature},
      {"missing", Tamper::missing},
  };
  auto tamper = std::ranges::find(kTampers, std::string_view(opt.tamper), &std::pair<std::string_view, Tamper>::first);
  if (tamper == std::end(kTampers)) return Fail(Error::Other("unknown update tamper: " + opt.tamper));
  auto key = LoadPrivateKey(opt.keyPath);
  if (!key) return Fail(key.error());
  auto digests = HashAndSign(opt.file, key->get());
  if (!digests) return Fail(digests.error());
  UpdateOffer o;
  o.tamper_ = tamper->second;
  o.version_ = opt.version;
  o.file_ = opt.file;
  o.fileName_ = "moravel-" + opt.version;
  o.checksum_ = digests->checksum;
  o.signature_ = digests->signature;
  if (!opt.base.empty()) {
    // Of this result just the checksum is kept, by which Answer recognises a client running the
    // base build.
    auto base = HashAndSign(opt.base, key->get());
    if (!base) return Fail(base.error());
    std::error_code ec;
    std::filesystem::create_directories(opt.workDir, ec);
    if (ec) return Fail(Error::Other("create " + opt.workDir + ": " + ec.message()));
    o.patchName_ = o.fileName_ + ".bsdiff";
    o.patch_ = (std::filesystem::path(opt.workDir) / o.patchName_).string();
    auto run = platform::RunProgram({"bsdiff", opt.base, opt.file, o.patch_});
    if (!run) return Fail(run.error().Wrap("bsdiff: "));
    // A program that ran but reported failure is a separate case from one that could not be run;
    // its output goes into the error.
    if (run->exitStatus != 0)
      return Fail(Error::Other("bsdiff failed (status " + std::to_string(run->exitStatus) + "): " + run->output));
    o.baseChecksum_ = base->checksum;
  }
  return o;
}

std::optional<autoupdate::Result> UpdateOffer::Answer(const autoupdate::Params& p,
                                                      const std::string& urlBase) const {
  // The checksum is tested first, so a client with this very build gets no offer whatever version
  // it reports. With 1.3.0 on offer, a different build calling itself 1.3.0 or 1.4.0 gets none
  // either, while 1.2.9 does.
  if (p.Checksum == checksum_ || !VersionNewer(version_, p.AppVersion)) return std::nullopt;
  autoupdate::Result r;
  r.Initiative = "auto";
  r.Url = urlBase + std::string(kUpdateFilesPath) + fileName_;
  r.Version = version_;
  r.Checksum = checksum_;
  r.Signature = signature_;
  // The last digit of the text changed: still hexadecimal, no longer right.
  auto spoil = [](std::string& hex) { hex.back() = hex.back() == '0' ? '1' : '0'; };
  // The changes below touch the copies in r; the stored values stay correct for later comparisons.
  if (tamper_ == Tamper::checksum) spoil(r.Checksum);
  if (tamper_ == Tamper::signature) spoil(r.Signature);
  if (tamper_ == Tamper::emptySignature) r.Signature.clear();
  // Without a patch baseChecksum_ is empty and would equal an empty checksum sent by a client,
  // hence the first test. The full build's URL stays in the answer beside the patch.
  if (!patch_.empty() && p.Checksum == baseChecksum_) {
    r.PatchUrl = urlBase + std::string(kUpdateFilesPath) + patchName_;
    r.PatchType = "bsdiff";
  }
  return r;
}

std::string UpdateOffer::PathOf(std::string_view name) const {
  // Answer still announces the URLs in this mode, so the client meets the 404 only when it
  // downloads.
  if (tamper_ == Tamper::missing) return {};
  if (name == fileName_) return file_;
  if (!patch_.empty() && name == patchName_) return patch_;
  return {};
}

}  // namespace mv::refsvc
