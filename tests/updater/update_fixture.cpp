#include "update_fixture.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace mvtest {

namespace fs = std::filesystem;

UpdateSigner UpdateSigner::Generate() {
  std::shared_ptr<EVP_PKEY> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  if (!key) throw std::runtime_error("RSA key generation failed");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) {
    throw std::runtime_error("cannot write the public key");
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return UpdateSigner(std::string(data, static_cast<std::size_t>(len)), key);
}

const UpdateSigner& UpdateSigner::Get() {
  static const UpdateSigner signer = Generate();
  return signer;
}

mv::RsaPublicKey UpdateSigner::PublicKey() const {
  auto key = mv::LoadRsaPulicbKeyByData(publicPem_);
  if (!key) throw std::runtime_error("cannot load the public key: " + key.error().message);
  return *key;
}

std::string UpdateSigner::Sign(std::string_view file) const {
  auto* key = static_cast<EVP_PKEY*>(key_.get());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, nullptr, 0) != 1) {
    throw std::runtime_error("cannot start signing");
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(file.data()), file.size()) != 1) {
    throw std::runtime_error("signing failed");
  }
  sig.resize(len);
  return sig;
}

std::string Sha256(std::string_view data) {
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         reinterpret_cast<unsigned char*>(digest.data()));
  return digest;
}

mv::update::ApplyOptions ValidOptions(const fs::path& target, std::string_view newFile) {
  const auto& signer = UpdateSigner::Get();
  return {target, Sha256(newFile), signer.PublicKey(), signer.Sign(newFile)};
}

DirContent ReadDir(const fs::path& dir) {
  DirContent out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    out[name] = entry.is_symlink() ? "-> " + fs::read_symlink(entry.path()).string()
                                   : ReadFile(entry.path());
  }
  return out;
}

void WriteFile(const fs::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace mvtest
