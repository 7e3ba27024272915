// Update checks: nothing on offer, a signed full build, and a bsdiff patch that bspatch
// turns into the new build.
#include "service_fixture.hpp"
#include "support/run.hpp"

#include "base/json_record.hpp"
#include "model/update_records.hpp"
#include "net/url.hpp"
#include "platform/run_program.hpp"
#include "proto/utils.hpp"
#include "base/hex.hpp"
#include "refservice/update_offer.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fstream>
#include <sstream>

namespace mvtest {
namespace {

using mv::awaitable;
using mv::Executor;
using mv::autoupdate::Params;
using mv::autoupdate::Result;

// Gives 64 hex digits for the 32-byte digest, the form in which the tests send and compare
// checksums.
std::string Sha256Hex(const std::string& data) {
  std::uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return mv::HexEncode(d);
}

// Checks a hex signature over the whole of `data` with the deployment's update key.
// EVP_DigestVerify does the SHA-256 itself, so the caller passes the raw build and not its digest.
// An unreadable key or bad hex counts as a failed check.
bool VerifySignature(const std::string& data, const std::string& sigHex) {
  auto key = mv::LoadRsaPulicbKeyByData(DeploymentFile("update.pub"));
  auto sig = mv::HexDecode(sigHex);
  if (!key || !sig) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key->get()) == 1 &&
         EVP_DigestVerify(ctx.get(), sig->data(), sig->size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

// Makes a repeatable fake build in which `seed` matters only from byte 1000 on. At i = 2500 the
// sum is 17500 + 2 * seed, which gives byte 94 for seed 1 and 96 for seed 2. Builds 1 and 2 thus
// share their first 1000 bytes and differ at every later position they have in common, at the
// sizes used here.
std::string Build(int seed, std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + seed * (i / 1000)) & 0xff);
  return s;
}

class UpdateTest : public ServiceTest {
 protected:
  std::string Write(const char* name, const std::string& data) {
    auto path = (dir_ / name).string();
    // The temporary stream closes at the end of this statement, so the data is in the file before
    // the path is handed out.
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }
  awaitable<Reply> Check(const mv::refsvc::Service& s, const char* version, const std::string& checksum) {
    Params p;
    p.AppVersion = version;
    p.OS = "linux";
    p.Arch = "amd64";
    p.Checksum = checksum;
    // A named local because Api takes a view, and a temporary string would have to live across the
    // co_await.
    const std::string body = p.String();
    co_return co_await Api(s, "/update", body);
  }
};

TEST_F(UpdateTest, NothingOnOfferAnswers204) {
  mvtest::Run([&](Executor ex) -> awaitable<void> {
    // The default options name no update file, so there is nothing to offer.
    auto s = Start(ex);
    // A plain ASSERT_* expands to a return statement, which a coroutine may not contain.
    CO_ASSERT_TRUE(s);
    const std::string unknownBuild(64, '0');
    Reply r = co_await Check(*s, "0.9.6", unknownBuild);
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
    // A body that cannot be parsed must give 400, so a broken request is not mistaken for "no
    // update".
    Reply bad = co_await Api(*s, "/update", "not json");
    EXPECT_EQ(bad.status, 400);
  });
}

TEST_F(UpdateTest, OffersASignedBuildAndAPatchFromTheBase) {
  const std::string oldBuild = Build(1, 200000);
  // Longer than the old build, so the patch has to add bytes as well as change them.
  const std::string newBuild = Build(2, 210000);
  auto opt = Options();
  // Both files have to exist before Start, which is given their paths. The base is the build a
  // patch can start from.
  opt.updateBase = Write("old", oldBuild);
  opt.updateFile = Write("new", newBuild);
  opt.updateVersion = "0.9.7";
  mvtest::Run([&](Executor ex) -> awaitable<void> {
    auto s = Start(ex, opt);
    CO_ASSERT_TRUE(s);

    // Has the length of a SHA-256 checksum but belongs to neither build, so only the full download
    // can be offered.
    const std::string otherBuild(64, 'a');
    Reply full = co_await Check(*s, "0.9.6", otherBuild);
    CO_ASSERT_TRUE(full.status == 200);
    auto offer = mv::DecodeJson<Result>(full.body);
    CO_ASSERT_TRUE(offer);
    EXPECT_EQ(offer->Version, "0.9.7");
    EXPECT_EQ(offer->Checksum, Sha256Hex(newBuild));
    EXPECT_TRUE(VerifySignature(newBuild, offer->Signature));
    EXPECT_EQ(offer->PatchType, "") << "no patch for a build the service does not know";
    EXPECT_EQ(offer->PatchUrl, "");
    auto url = mv::http::Url::Parse(offer->Url);
    CO_ASSERT_TRUE(url);
    // The offer names the public update host. The test reaches it through a loopback front, so it
    // takes only the path and query from the URL.
    EXPECT_EQ(url->host, "update.moravel.test");
    // The client's update round trippers send the API host with the file's path.
    const std::string downloadPath = url->RequestURI();
    Reply download = co_await Call(*s, "api.moravel.test", downloadPath, "", "GET");
    EXPECT_EQ(download.status, 200);
    EXPECT_TRUE(download.body == newBuild);
    const std::string viaUpdateHostPath = url->RequestURI();
    // The same path has to give the same file under the update host's own name.
    Reply viaUpdateHost = co_await Call(*s, "update.moravel.test", viaUpdateHostPath, "", "GET");
    EXPECT_TRUE(viaUpdateHost.body == newBuild);

    // The checksum of the base, not the version, is what brings a patch into the answer: the
    // version sent is the same as before.
    const std::string oldChecksum = Sha256Hex(oldBuild);
    Reply patched = co_await Check(*s, "0.9.6", oldChecksum);
    CO_ASSERT_TRUE(patched.status == 200);
    auto withPatch = mv::DecodeJson<Result>(patched.body);
    CO_ASSERT_TRUE(withPatch);
    EXPECT_EQ(withPatch->PatchType, "bsdiff");
    auto patchUrl = mv::http::Url::Parse(withPatch->PatchUrl);
    CO_ASSERT_TRUE(patchUrl);
    const std::string patchPath = patchUrl->RequestURI();
    Reply patch = co_await Call(*s, "api.moravel.test", patchPath, "", "GET");
    CO_ASSERT_TRUE(patch.status == 200);
    const std::string patchFile = Write("patch", patch.body);
    const std::string oldFile = (dir_ / "old").string();
    const std::string outFile = (dir_ / "out").string();
    // bspatch takes the old file, the file to write and the patch, in that order. The old file is
    // the one written above as the update base.
    auto run = mv::platform::RunProgram({"bspatch", oldFile, outFile, patchFile});
    CO_ASSERT_TRUE(run && run->exitStatus == 0);
    std::ifstream in(outFile, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    EXPECT_TRUE(out.str() == newBuild);

    // In the first two cases the checksum is unknown, so the version alone must stop the offer.
    // 0.10.0 is newer than 0.9.7 by number, though it sorts before it as text. In the third the
    // version is older, but the checksum shows the new build is already there.
    struct Case {
      const char* why;
      const char* version;
      std::string checksum;
    } none[] = {
        {"same version", "0.9.7", std::string(64, 'a')},
        {"newer version", "0.10.0", std::string(64, 'a')},
        {"already the new build", "0.9.6", Sha256Hex(newBuild)},
    };
    for (const auto& c : none) {
      Reply r = co_await Check(*s, c.version, c.checksum);
      EXPECT_EQ(r.status, 204) << c.why;
    }
    // Only 0.9.7 is on offer, so a file name with another version must not be served.
    Reply missing = co_await Call(*s, "api.moravel.test", "/files/moravel-0.9.8", "", "GET");
    EXPECT_EQ(missing.status, 404);
  });
}

// Parts compare as numbers, so 0.10.0 beats 0.9.6. When one version is a prefix of the other the
// longer is newer, even if the extra part is 0: "1.0" beats "1". Equal versions are not newer, any
// of these beats an empty one, and letters break a tie as in "1.0b" over "1.0a".
TEST(VersionTest, Newer) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  } cases[] = {
      {"0.9.7", "0.9.6", true},  {"0.10.0", "0.9.6", true}, {"0.9.6", "0.9.6", false},
      {"0.9.6", "0.10", false},  {"1.0", "1", true},        {"1", "1.0", false},
      {"0.9.7", "", true},       {"1.0b", "1.0a", true},
  };
  for (const auto& c : cases) EXPECT_EQ(mv::refsvc::VersionNewer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace mvtest
