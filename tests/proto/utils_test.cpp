/*
 * Tests the random token generator and the loader that turns PEM text into an RSA public key. The
 * key tests have OpenSSL make fresh keys, write them as PEM text in memory and edit that text
 * before loading it. Refusals are compared by their exact message, which shows at which stage the
 * loader gave up: finding a PEM block, parsing its DER, or checking the key type.
 */
#include "proto/utils.hpp"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <set>
#include <string>

namespace mv {
namespace {

TEST(RandomToken, DrawsLowerCaseLettersAndDigits) {
  std::set<std::string> seen;
  std::set<char> chars;
  for (int i = 0; i < 50; ++i) {
    auto t = RandomToken(32);
    ASSERT_TRUE(t);
    ASSERT_EQ(t->size(), 32u);
    for (char c : *t) {
      EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << c;
      chars.insert(c);
    }
    seen.insert(*t);
  }
  EXPECT_EQ(seen.size(), 50u);
  // If draws are even, a given character stays out of 50 * 32 = 1600 draws with chance
  // (35/36)^1600, about 3 in 10^20, so a miss here means a gap in the alphabet and not bad luck.
  EXPECT_EQ(chars.size(), 36u);  // 1600 draws reach every character
  EXPECT_EQ(RandomToken(0).value(), "");
}

// The PEM text of a fresh public key made by OpenSSL ("RSA" or "EC").
std::string PublicKeyPem(const char* type) {
  EVP_PKEY* key = std::string(type) == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", 2048)
                                             : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  // data points into the BIO's own buffer, which has no terminating NUL to rely on, so the string
  // is built with the length and before BIO_free.
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

TEST(LoadRsaPulicbKeyByData, ReadsTheFirstBlockWhateverItsLabel) {
  const std::string pem = PublicKeyPem("RSA");
  auto key = LoadRsaPulicbKeyByData(pem);
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(EVP_PKEY_get_base_id(key->get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key->get()), 2048);

  // Each find returns the first "PUBLIC KEY" still left, so the first replace changes the BEGIN
  // line and the second the END line. Both must change, as PEM needs the two labels to agree.
  std::string relabelled = "leading text\n" + pem;
  relabelled.replace(relabelled.find("PUBLIC KEY"), 10, "SIGNING KEY");
  relabelled.replace(relabelled.find("PUBLIC KEY"), 10, "SIGNING KEY");
  // An EC key alone is refused for its type, so success with one appended shows that only the
  // first block counts.
  EXPECT_TRUE(LoadRsaPulicbKeyByData(relabelled + PublicKeyPem("EC")));
}

TEST(LoadRsaPulicbKeyByData, RefusesWhatIsNotAnRsaPublicKey) {
  struct Case {
    std::string name, text, error;
  };
  const std::string rsa = PublicKeyPem("RSA");
  std::string corrupt = rsa;
  // Eight base64 characters hold the first six DER bytes, which all become zero. The text is still
  // valid PEM, so the failure comes from the DER parser.
  corrupt.replace(corrupt.find('\n') + 1, 8, "AAAAAAAA");
  const Case cases[] = {
      {"ec key", PublicKeyPem("EC"), "unexpected public key type"},
      {"no block", "just some text", "fail to parse PEM block containing the public key"},
      {"empty", "", "fail to parse PEM block containing the public key"},
      {"not DER", "-----BEGIN PUBLIC KEY-----\naGVsbG8=\n-----END PUBLIC KEY-----\n",
       "fail to parse public key from PEM data"},
      {"corrupt DER", corrupt, "fail to parse public key from PEM data"},
  };
  for (const auto& c : cases) {
    auto key = LoadRsaPulicbKeyByData(c.text);
    ASSERT_FALSE(key) << c.name;
    EXPECT_EQ(key.error().message, c.error) << c.name;
  }
}

}  // namespace
}  // namespace mv
