/*
 * Checks how ciphers are picked and how the encrypted stream behaves, using a second
 * implementation of the wire format built directly on OpenSSL. Write tests wrap a MemConn, then
 * open the bytes collected in `written` with Reference. Reader tests go the other way: Reference
 * seals chunks, MemConn serves them, and the wrapped connection must return the plaintext or the
 * right error. Reference counts its own nonces, so its calls must follow wire order exactly.
 * Coroutine bodies run under mvtest::Run, and real TCP pairs serve the tests that need two live
 * directions or a read that times out.
 */
#include "base/sync.hpp"
#include "proto/shadow_cipher.hpp"
#include "proto/shadow_stream.hpp"
#include "support/loopback.hpp"
#include "support/mem_conn.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstring>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace mv::shadow {
namespace {

using namespace std::chrono_literals;

using Bytes = std::vector<std::uint8_t>;

// Byte i is seed + 7 * i modulo 256, so Key(3) is 1, 8, 15. A length of 0 gives the empty key that
// the password cases pass.
Bytes Key(std::size_t n, std::uint8_t seed = 1) {
  Bytes k(n);
  for (std::size_t i = 0; i < n; ++i) k[i] = static_cast<std::uint8_t>(seed + 7 * i);
  return k;
}

// The mt19937 sequence is fixed by the C++ standard, so a seed gives the same bytes on each run.
// Tests rely on this when they call it again with the same arguments to rebuild the expected data.
std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

Bytes Md5(const Bytes& in) {
  Bytes out(16);
  EXPECT_EQ(EVP_Digest(in.data(), in.size(), out.data(), nullptr, EVP_md5(), nullptr), 1);
  return out;
}

// The wire format read independently of the code under test: HKDF through the EVP_PKEY
// interface and one AEAD operation per call with a 64-bit little-endian counter as nonce.
class Reference {
 public:
  // The subkey is as long as the key and depends on the salt, so the salt must be the one that
  // starts the stream; with another salt each Open would fail its tag check. The checks are EXPECT
  // because the fatal ASSERT macros cannot be used in a constructor.
  Reference(const EVP_CIPHER* algo, const Bytes& psk, std::string_view salt) : algo_(algo) {
    subkey_.resize(psk.size());
    // In and out parameter: EVP_PKEY_derive takes the wanted length from it, so it must hold the
    // subkey size before the call.
    std::size_t len = subkey_.size();
    EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    EXPECT_EQ(EVP_PKEY_derive_init(pc), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_hkdf_md(pc, EVP_sha1()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set1_hkdf_key(pc, psk.data(), static_cast<int>(psk.size())), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set1_hkdf_salt(pc, reinterpret_cast<const unsigned char*>(salt.data()),
                                          static_cast<int>(salt.size())),
              1);
    // 9 is the length of the label without its terminating NUL; counting the NUL would derive a
    // different subkey.
    EXPECT_EQ(
        EVP_PKEY_CTX_add1_hkdf_info(pc, reinterpret_cast<const unsigned char*>("ss-subkey"), 9), 1);
    EXPECT_EQ(EVP_PKEY_derive(pc, subkey_.data(), &len), 1);
    EVP_PKEY_CTX_free(pc);
  }

  // Nonce of the next operation, shared by Seal and Open. One object can therefore follow only one
  // direction of one stream, from its first chunk on. Tests also read it to see how many
  // operations have passed.
  std::uint64_t counter = 0;

  // A failed seal leaves the optional empty, and value() then throws, so a broken reference cannot
  // pass for test data.
  std::string Seal(std::string_view plain) { return Run(plain, true).value(); }
  std::optional<std::string> Open(std::string_view sealed) { return Run(sealed, false); }

  // One chunk; `lengthField` replaces the real length when given.
  std::string Chunk(std::string_view payload, std::optional<std::uint16_t> lengthField = {}) {
    // A false length lets a test set header bits that the payload size alone would not produce.
    // Without one, the size is cut to 16 bits; the payloads used here are at most 16383 bytes.
    const auto l = lengthField.value_or(static_cast<std::uint16_t>(payload.size()));
    const char len[2] = {static_cast<char>(l >> 8), static_cast<char>(l)};
    // The length is sealed in a statement of its own because it must take the earlier nonce. In
    // `Seal(a) + Seal(b)` the order of the two calls is unspecified, so the nonces could swap.
    std::string out = Seal({len, 2});
    return out + Seal(payload);
  }

 private:
  std::optional<std::string> Run(std::string_view in, bool seal) {
    unsigned char nonce[12] = {};
    // Counter 4 gives the nonce 04 00 00 and so on; the last four of the 12 bytes stay zero. The
    // counter then advances whether or not the operation succeeds.
    for (int i = 0; i < 8; ++i) nonce[i] = static_cast<unsigned char>(counter >> (8 * i));
    ++counter;
    // Length of the text without its 16-byte tag. When opening, the input must hold at least the
    // tag, because the subtraction is unsigned.
    const std::size_t n = seal ? in.size() : in.size() - 16;
    std::string out(n + (seal ? 16 : 0), '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    const auto* i = reinterpret_cast<const unsigned char*>(in.data());
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int len = 0;
    bool ok = EVP_CipherInit_ex(c, algo_, nullptr, subkey_.data(), nonce, seal) == 1;
    // The expected tag is the last 16 bytes of the input. It has to be set before
    // EVP_CipherFinal_ex, which is the call that compares it and reports a mismatch.
    if (!seal)
      ok = ok &&
           EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<unsigned char*>(i + n));
    ok = ok && EVP_CipherUpdate(c, o, &len, i, static_cast<int>(n)) == 1;
    ok = ok && EVP_CipherFinal_ex(c, o + len, &len) == 1;
    // The tag exists only after the final call, so it is fetched here and placed right behind the
    // ciphertext.
    if (seal) ok = ok && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, o + n) == 1;
    EVP_CIPHER_CTX_free(c);
    if (!ok) return std::nullopt;
    return out;
  }

  const EVP_CIPHER* algo_;
  Bytes subkey_;
};

using mvtest::MemConn;

// `algo` is a function pointer because OpenSSL hands out its ciphers through getter functions.
// `keySize` also serves as the salt length in the wire tests.
struct CipherCase {
  const char* name;
  const EVP_CIPHER* (*algo)();
  std::size_t keySize;
};

// The names mix spellings and letter case, so the parameterized tests also go through the aliases.
// Other tests index this table and pass keys of a fixed size, for example entry 1 with 24 bytes
// and entry 3 with 32, so changing the order breaks them.
const CipherCase kCipherCases[] = {
    {"aes-128-gcm", EVP_aes_128_gcm, 16},
    {"AES-196-GCM", EVP_aes_192_gcm, 24},
    {"AEAD_AES_256_GCM", EVP_aes_256_gcm, 32},
    {"chacha20-ietf-poly1305", EVP_chacha20_poly1305, 32},
};

// The empty password makes PickCipher use `key` as it stands. The picked cipher is a local that
// ends with this function, so the connection has to keep working without the caller holding on to
// the cipher.
ConnPtr Wrap(const CipherCase& c, ConnPtr conn, const Bytes& key) {
  auto cipher = PickCipher(c.name, key, "");
  EXPECT_TRUE(cipher) << c.name;
  return (*cipher)->StreamConn(std::move(conn));
}

// A key that is given wins over the password: 16 bytes with "secret" for AES-256-GCM is a size
// error, while an empty key with the same password succeeds by deriving 32 bytes. The 24-byte
// cipher answers to AES-196-GCM and not to aes-192-gcm. The pass-through cipher accepts a key of
// any length tried here.
TEST(PickCipher, NamesAliasesAndKeySizes) {
  struct Case {
    const char* name;
    std::size_t keyLen;
    const char* password;
    const char* error;    // nullptr: succeeds
    std::size_t keySize;  // of the AEAD cipher picked; 0: the pass-through cipher
  };
  const Case cases[] = {
      {"aes-128-gcm", 16, "", nullptr, 16},
      {"AES-196-GCM", 24, "", nullptr, 24},
      {"aead_aes_256_gcm", 32, "", nullptr, 32},
      {"Chacha20-IETF-Poly1305", 32, "", nullptr, 32},
      {"AEAD_CHACHA20_POLY1305", 32, "", nullptr, 32},
      {"AES-256-GCM", 0, "secret", nullptr, 32},
      {"AES-256-GCM", 16, "secret", "key size error: need 32 bytes", 0},
      {"AEAD_AES_256_GCM", 16, "", "key size error: need 32 bytes", 0},
      {"AEAD_AES_128_GCM", 0, "", "key size error: need 16 bytes", 0},
      {"aes-192-gcm", 24, "", "cipher not supported", 0},
      {"rc4-md5", 16, "", "cipher not supported", 0},
      {"dummy", 3, "", nullptr, 0},
      {"DUMMY", 0, "", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = PickCipher(c.name, Key(c.keyLen), c.password);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    if (c.keySize == 0) {
      EXPECT_NE(dynamic_cast<const dummy*>(got->get()), nullptr);
      continue;
    }
    // The cast tells the AEAD cipher from the pass-through one, and the description then shows
    // which key size was chosen. The salt is expected to be as long as the key.
    auto* aead = dynamic_cast<const aeadCipher*>(got->get());
    ASSERT_NE(aead, nullptr);
    EXPECT_EQ(aead->description().KeySize(), c.keySize);
    EXPECT_EQ(aead->description().SaltSize(), c.keySize);
  }
}

// Compares pointers, not behaviour: no wrapper may be put around the connection, and the key and
// password have no effect.
TEST(PickCipher, DummyHandsBackTheConnectionItself) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto cipher = PickCipher("dummy", Key(5), "whatever");
    CO_ASSERT_TRUE(cipher);
    ConnPtr conn = MemConn::Make(ex);
    EXPECT_EQ((*cipher)->StreamConn(conn), conn);
    co_return;
  });
}

// The primitives check the key length on their own, without PickCipher. AESGCM names the size it
// was given, while Chacha20Poly1305 names the size it needs.
TEST(ShadowAead, PrimitiveKeySizeErrors) {
  EXPECT_TRUE(AESGCM(Key(24)));
  auto aes = AESGCM(Key(20));
  ASSERT_FALSE(aes);
  EXPECT_EQ(aes.error().message, "aes: invalid key size 20");
  auto chacha = Chacha20Poly1305(Key(16));
  ASSERT_FALSE(chacha);
  EXPECT_EQ(chacha.error().message, "key size error: need 32 bytes");
  EXPECT_EQ((*AESGCM(Key(16)))->SaltSize(), 16u);
}

// The expected key is D1 = MD5(password) followed by D2 = MD5(D1 + password), cut to the length
// asked for. For 24 bytes that is all 16 of D1 and the first 8 of D2. The literal digest ties the
// 16-byte case to a value that does not come from the Md5 helper.
TEST(ShadowKdf, IsMd5ChainOfThePassword) {
  const std::string pw = "password";
  const Bytes pwBytes(pw.begin(), pw.end());
  const Bytes d1 = Md5(pwBytes);
  Bytes d1pw = d1;
  d1pw.insert(d1pw.end(), pwBytes.begin(), pwBytes.end());
  const Bytes d2 = Md5(d1pw);
  Bytes d1d2 = d1;
  d1d2.insert(d1d2.end(), d2.begin(), d2.end());

  // MD5("password"), a well-known digest.
  const Bytes known = {0x5f, 0x4d, 0xcc, 0x3b, 0x5a, 0xa7, 0x65, 0xd6,
                       0x1d, 0x83, 0x27, 0xde, 0xb8, 0x82, 0xcf, 0x99};
  EXPECT_EQ(kdf(pw, 16), known);
  EXPECT_EQ(kdf(pw, 32), d1d2);
  EXPECT_EQ(kdf(pw, 24), Bytes(d1d2.begin(), d1d2.begin() + 24));
}

// The first byte is the lowest. In {0xff, 0xff, 7} the first two bytes wrap to zero and carry into
// the third, giving {0, 0, 8}. A nonce of all 0xff wraps to zero without an error.
TEST(ShadowNonce, IncrementsLittleEndianWithCarry) {
  struct Case {
    Bytes before, after;
  };
  const Case cases[] = {
      {{0, 0, 0}, {1, 0, 0}},
      {{0xfe, 0, 0}, {0xff, 0, 0}},
      {{0xff, 0, 0}, {0, 1, 0}},
      {{0xff, 0xff, 7}, {0, 0, 8}},
      {{0xff, 0xff, 0xff}, {0, 0, 0}},
  };
  // Taken by value because IncrementNonce changes its argument in place and the table is const.
  for (auto c : cases) {
    IncrementNonce(c.before);
    EXPECT_EQ(c.before, c.after);
  }
}

class ShadowWire : public testing::TestWithParam<CipherCase> {};

// 20000 bytes must become chunks of 16383 and 3617. Each chunk takes two nonces, one for the
// length and one for the payload, so opening them in order with Reference also proves that the
// counters agree.
TEST_P(ShadowWire, SaltThenChunksSplitAt16383WithConsecutiveNonces) {
  const CipherCase c = GetParam();
  mvtest::Run([c](Executor ex) -> awaitable<void> {
    const Bytes key = Key(c.keySize);
    auto raw = MemConn::Make(ex);
    auto conn = Wrap(c, raw, key);
    const std::string data = RandomBytes(20000, 1);

    auto w = co_await conn->Write(asio::buffer(data));
    EXPECT_TRUE(w);
    EXPECT_EQ(w.n, 20000u);
    const std::size_t salt = c.keySize;
    // Each chunk is a 2-byte length and its payload, both followed by a 16-byte tag: 16417 bytes
    // for the first and 3651 for the second.
    const std::size_t first = 2 + 16 + 16383 + 16, second = 2 + 16 + 3617 + 16;
    CO_ASSERT_TRUE(raw->written.size() == salt + first + second);
    // The salt goes alone; the chunks of one call go in one write.
    EXPECT_EQ(raw->writes, (std::vector<std::size_t>{salt, first + second}));

    Reference ref(c.algo(), key, std::string_view(raw->written).substr(0, salt));
    std::string_view wire = std::string_view(raw->written).substr(salt);
    // The bytes 3f ff are 16383, high byte first. The explicit length of 2 matters for the later
    // "\x00\x01", which would otherwise end at its first byte.
    EXPECT_EQ(ref.Open(wire.substr(0, 18)), std::string("\x3f\xff", 2));
    EXPECT_EQ(ref.Open(wire.substr(18, 16383 + 16)), data.substr(0, 16383));
    wire.remove_prefix(first);
    EXPECT_EQ(ref.Open(wire.substr(0, 18)), std::string("\x0e\x21", 2));  // 3617
    EXPECT_EQ(ref.Open(wire.substr(18)), data.substr(16383));

    // The next chunk uses nonce 4: no bytes or nonces were skipped.
    EXPECT_TRUE(co_await conn->Write(asio::buffer("z", 1)));
    // The view is taken again because the write appended to `written`, which may have moved its
    // storage and left the old view dangling.
    wire = std::string_view(raw->written).substr(salt + first + second);
    EXPECT_EQ(ref.counter, 4u);
    EXPECT_EQ(ref.Open(wire.substr(0, 18)), std::string("\x00\x01", 2));
    EXPECT_EQ(ref.Open(wire.substr(18)), "z");
  });
}

// Both directions run at once over one pair, with write and read sizes that never line up for
// long, so chunk borders fall at many different places in the readers' buffers.
TEST_P(ShadowWire, RoundTripOverTcpWithUnevenWritesAndReads) {
  const CipherCase c = GetParam();
  mvtest::Run([c](Executor ex) -> awaitable<void> {
    auto [ta, tb] = co_await mvtest::TcpPair();
    // One side keyed by the key, the other by a password deriving the same key.
    const std::string password = "correct horse";
    auto picked = PickCipher(c.name, {}, password);
    CO_ASSERT_TRUE(picked);
    auto a = (*picked)->StreamConn(ta);
    auto b = Wrap(c, tb, kdf(password, c.keySize));

    // 16383, 16384 and 16385 sit on and just above the chunk limit. Among the read sizes, the
    // small ones leave part of a chunk over for later, and 70000 has room for more than a full
    // chunk.
    const std::size_t writeSizes[] = {1, 2, 16383, 16384, 16385, 7, 40000, 100, 65536, 3, 12345};
    const std::size_t readSizes[] = {1, 5000, 16383, 99, 70000, 17, 16384};
    const std::string ab = RandomBytes(300000, 2), ba = RandomBytes(200000, 3);

    WaitGroup wg(ex);
    // `send` registers with the wait group at once and returns a coroutine function for Spawn, so
    // both senders are counted before Wait can be reached. The connection is captured by value;
    // the data and sizes are captured by reference and stay alive because the test waits for both
    // senders. A failed write leaves the loop but still reaches Done, so Wait cannot hang on it.
    auto send = [&wg, &writeSizes](ConnPtr to, const std::string& data) {
      wg.Add();
      return [&wg, &writeSizes, to, &data]() -> awaitable<void> {
        std::size_t off = 0;
        for (std::size_t i = 0; off < data.size(); ++i) {
          const std::size_t n = std::min(writeSizes[i % std::size(writeSizes)], data.size() - off);
          auto w = co_await to->Write(asio::buffer(data.data() + off, n));
          EXPECT_TRUE(w);
          if (!w) break;
          off += n;
        }
        wg.Done();
      };
    };
    auto receive = [&readSizes](ConnPtr from, std::size_t total) -> awaitable<std::string> {
      std::string got;
      std::vector<char> buf(70000);
      for (std::size_t i = 0; got.size() < total; ++i) {
        auto r = co_await from->Read(asio::buffer(buf.data(), readSizes[i % std::size(readSizes)]));
        EXPECT_TRUE(r);
        if (!r) break;
        got.append(buf.data(), *r);
      }
      co_return got;
    };
    // The senders run as separate coroutines because hundreds of kilobytes can fill the socket
    // buffers, and a write awaited before any read could then block for good.
    Spawn(ex, send(a, ab));
    Spawn(ex, send(b, ba));
    EXPECT_TRUE(co_await receive(b, ab.size()) == ab);
    EXPECT_TRUE(co_await receive(a, ba.size()) == ba);
    co_await wg.Wait();

    EXPECT_EQ(a->LocalAddr().String(), ta->LocalAddr().String());
    EXPECT_EQ(a->RemoteAddr().String(), ta->RemoteAddr().String());
    a->Close();
    char one;
    auto end = co_await b->Read(asio::buffer(&one, 1));
    CO_ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind, ErrorKind::eof);
    b->Close();
  });
}

// Test names in gtest may hold only letters, digits and underscores, so the hyphens are replaced.
std::string CaseName(const testing::TestParamInfo<CipherCase>& info) {
  std::string name = info.param.name;
  for (auto& ch : name) {
    if (ch == '-') ch = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Ciphers, ShadowWire, testing::ValuesIn(kCipherCases), CaseName);

// Reader cases on scripted input built with the reference sealer (AES-128-GCM).
class ShadowReader : public testing::Test {
 protected:
  const CipherCase c = kCipherCases[0];
  const Bytes key = Key(16, 9);
  const std::string salt = RandomBytes(16, 4);
  // Built from the members above it, so it must stay declared after them. Each test gets a new
  // fixture, and with it a counter that starts at zero.
  Reference ref{c.algo(), key, salt};

  // Each piece is fed on its own, which lets a test choose where the input breaks. The raw
  // connection is returned as well so that its read count can be checked.
  std::pair<std::shared_ptr<MemConn>, ConnPtr> Reader(Executor ex, std::deque<std::string> in) {
    auto raw = MemConn::Make(ex);
    for (auto& piece : in) raw->Feed(std::move(piece));
    return {raw, Wrap(c, raw, key)};
  }
};

TEST_F(ShadowReader, SmallReadsTakeOneChunkFromLeftoverWithoutTheConnection) {
  mvtest::Run([this](Executor ex) -> awaitable<void> {
    const std::string data = RandomBytes(1000, 5);
    auto [raw, conn] = Reader(ex, {salt + ref.Chunk(data)});
    std::string got;
    char buf[100];
    auto r = co_await conn->Read(asio::buffer(buf));
    CO_ASSERT_TRUE(r && *r == 100);
    got.append(buf, 100);
    // The first read has to take in the whole chunk, as its tag covers all 1000 bytes. The nine
    // reads that follow must be served from the decrypted rest, so this count may not change.
    const int readsAfterFirst = raw->reads;
    for (int i = 0; i < 9; ++i) {
      r = co_await conn->Read(asio::buffer(buf));
      CO_ASSERT_TRUE(r && *r == 100);
      got.append(buf, 100);
    }
    EXPECT_EQ(raw->reads, readsAfterFirst);
    EXPECT_TRUE(got == data);
    // The input ends exactly between two chunks here, which is a clean end and therefore "EOF",
    // not "unexpected EOF".
    r = co_await conn->Read(asio::buffer(buf));
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::eof);
    EXPECT_EQ(r.error().message, "EOF");
  });
}

TEST_F(ShadowReader, IgnoresTopLengthBitsSkipsEmptyChunksAndSurvivesByteByByteInput) {
  mvtest::Run([this](Executor ex) -> awaitable<void> {
    // One statement per chunk: the reference seals with consecutive nonces.
    std::string wire = salt;
    wire += ref.Chunk("", 0);
    // 0xc005 is 0xc000 + 5. With the top two bits ignored it means 5, the true length of "hello".
    wire += ref.Chunk("hello", 0xc005);
    wire += ref.Chunk("", 0);
    wire += ref.Chunk(RandomBytes(16383, 6));
    wire += ref.Chunk("!");
    std::deque<std::string> bytes;
    for (char ch : wire) bytes.emplace_back(1, ch);
    auto [raw, conn] = Reader(ex, std::move(bytes));
    std::string got;
    std::vector<char> buf(3000);
    for (;;) {
      auto r = co_await conn->Read(asio::buffer(buf));
      if (!r) {
        EXPECT_EQ(r.error().message, "EOF");
        break;
      }
      // An empty chunk must be passed over inside Read and not show up as a successful read of
      // zero bytes.
      EXPECT_GT(*r, 0u);
      got.append(buf.data(), *r);
    }
    EXPECT_TRUE(got == "hello" + RandomBytes(16383, 6) + "!");
  });
}

// Only an end before the first byte is a clean "EOF". Exactly 16 + 18 bytes is still an error,
// because a length has been read and its payload is owed. All cases share the kind eof, so only
// the message tells them apart.
TEST_F(ShadowReader, TruncatedStreamEndsWithUnexpectedEof) {
  const std::string chunk = ref.Chunk("payload");
  struct Case {
    std::size_t keep;  // bytes of salt + chunk delivered before the end of stream
    const char* error;
  };
  const Case cases[] = {
      {0, "EOF"},
      {7, "unexpected EOF"},             // inside the salt
      {16 + 10, "unexpected EOF"},       // inside the sealed length
      {16 + 18, "unexpected EOF"},       // after the length, before the payload
      {16 + 18 + 12, "unexpected EOF"},  // inside the payload's tag
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.keep);
    mvtest::Run([&](Executor ex) -> awaitable<void> {
      auto [raw, conn] = Reader(ex, {(salt + chunk).substr(0, tc.keep)});
      char buf[64];
      auto r = co_await conn->Read(asio::buffer(buf));
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ErrorKind::eof);
      EXPECT_EQ(r.error().message, tc.error);
    });
  }
}

TEST_F(ShadowReader, AnyFlippedBitFailsAuthenticationForGood) {
  // Sealed in two statements so that the first chunk gets nonces 0 and 1 and the second 2 and 3.
  const std::string first = ref.Chunk("first chunk");
  const std::string second = ref.Chunk("second chunk");
  const std::string wire = salt + first + second;
  const std::size_t s = salt.size(), f = s + first.size();
  // Salt, sealed length, length tag, payload, payload tag; then the same in the 2nd chunk.
  const std::size_t positions[] = {3, s, s + 17, s + 18, f - 1, f, f + 17, f + 20, wire.size() - 1};
  // A flip in the salt changes the derived subkey, so it shows up as a failure on the first sealed
  // length. Flips at or after `f` leave the first chunk readable. The last read in the body checks
  // that the error sticks.
  for (std::size_t pos : positions) {
    SCOPED_TRACE(pos);
    mvtest::Run([&](Executor ex) -> awaitable<void> {
      std::string bad = wire;
      bad[pos] = static_cast<char>(bad[pos] ^ 0x10);
      auto [raw, conn] = Reader(ex, {bad});
      char buf[64];
      auto r = co_await conn->Read(asio::buffer(buf));
      if (pos >= f) {  // the first chunk is intact and is delivered first
        CO_ASSERT_TRUE(r);
        EXPECT_EQ(std::string(buf, *r), "first chunk");
        r = co_await conn->Read(asio::buffer(buf));
      }
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "cipher: message authentication failed");
      r = co_await conn->Read(asio::buffer(buf));
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "cipher: message authentication failed");
    });
  }
}

// Any 16 bytes will do as a salt, so the garbage is first noticed when the 18 bytes after it are
// opened as a sealed length.
TEST_F(ShadowReader, GarbageFailsAuthentication) {
  mvtest::Run([this](Executor ex) -> awaitable<void> {
    auto [raw, conn] = Reader(ex, {RandomBytes(5000, 8)});
    char buf[64];
    auto r = co_await conn->Read(asio::buffer(buf));
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "cipher: message authentication failed");
  });
}

TEST(ShadowStream, ReadTimeoutInsideAChunkResumesWhereItStopped) {
  mvtest::Run([](Executor) -> awaitable<void> {
    auto [ta, tb] = co_await mvtest::TcpPair();
    const Bytes key = Key(32);
    auto reader = Wrap(kCipherCases[3], tb, key);
    // Capture the wire by writing through a scripted connection with the same key.
    auto script = MemConn::Make(co_await CurrentExecutor());
    auto encoder = Wrap(kCipherCases[3], script, key);
    const std::string data = RandomBytes(5000, 7);
    EXPECT_TRUE(co_await encoder->Write(asio::buffer(data)));
    const std::string wire = script->written;

    // The salt takes 32 bytes and the sealed length 18, so the cut at 100 falls 50 bytes into the
    // payload. What was read before the timeout must be kept, or the rest would be decoded from
    // the wrong place.
    EXPECT_TRUE(co_await ta->Write(asio::buffer(wire.data(), 100)));
    reader->SetReadDeadline(DeadlineIn(20ms));
    std::vector<char> buf(8000);
    auto r = co_await reader->Read(asio::buffer(buf));
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().IsTimeout());

    // The earlier deadline has passed by now and has to be lifted before reading on.
    reader->SetReadDeadline(kNoDeadline);
    EXPECT_TRUE(co_await ta->Write(asio::buffer(wire.data() + 100, wire.size() - 100)));
    r = co_await reader->Read(asio::buffer(buf));
    CO_ASSERT_TRUE(r);
    EXPECT_TRUE(std::string(buf.data(), *r) == data);
    ta->Close();
    reader->Close();
  });
}

// The first write sends the salt even without data, but no empty chunk. The second finds the salt
// already sent and writes nothing, which leaves a single write of 24 bytes.
TEST(ShadowStream, EmptyWriteSendsOnlyTheSaltOnce) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto raw = MemConn::Make(ex);
    auto conn = Wrap(kCipherCases[1], raw, Key(24));
    auto w = co_await conn->Write(asio::const_buffer());
    EXPECT_TRUE(w);
    EXPECT_EQ(w.n, 0u);
    EXPECT_TRUE(co_await conn->Write(asio::const_buffer()));
    EXPECT_EQ(raw->writes, std::vector<std::size_t>{24});
    EXPECT_EQ(raw->written.size(), 24u);
  });
}

TEST(ShadowStream, FailedWriteCountsWholeChunksAndStaysFailed) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto raw = MemConn::Make(ex);
    // Room for the salt, one full chunk and 100 bytes of the next. The count returned is plaintext
    // in chunks that went out whole, hence 16383, and the 100 bytes do not count.
    raw->writeBudget = 16 + (2 + 16 + 16383 + 16) + 100;
    auto conn = Wrap(kCipherCases[0], raw, Key(16));
    const std::string data = RandomBytes(40000, 9);
    auto w = co_await conn->Write(asio::buffer(data));
    CO_ASSERT_FALSE(w);
    EXPECT_EQ(w.n, 16383u);
    EXPECT_EQ(w.err->message, "write: broken pipe");
    // Part of a chunk is already on the wire, so nothing sent after it could be decoded. The next
    // write must fail with the same error and a count of 0.
    w = co_await conn->Write(asio::buffer(data));
    CO_ASSERT_FALSE(w);
    EXPECT_EQ(w.n, 0u);
    EXPECT_EQ(w.err->message, "write: broken pipe");

    // A failed salt write fails the direction too.
    auto raw2 = MemConn::Make(ex);
    raw2->writeBudget = 3;
    auto conn2 = Wrap(kCipherCases[0], raw2, Key(16));
    w = co_await conn2->Write(asio::buffer(data));
    CO_ASSERT_FALSE(w);
    EXPECT_EQ(w.n, 0u);
    EXPECT_FALSE(co_await conn2->Write(asio::buffer(data)));
  });
}

TEST(ShadowStream, DeadlinesAddressesAndCloseReachTheConnectionBelow) {
  mvtest::Run([](Executor ex) -> awaitable<void> {
    auto raw = MemConn::Make(ex);
    auto conn = Wrap(kCipherCases[0], raw, Key(16));
    // Two different times, so that swapping the read and write deadlines would be noticed.
    const TimePoint r = DeadlineIn(1h), w = DeadlineIn(2h);
    conn->SetReadDeadline(r);
    conn->SetWriteDeadline(w);
    EXPECT_EQ(raw->readDeadline, r);
    EXPECT_EQ(raw->writeDeadline, w);
    EXPECT_EQ(conn->LocalAddr().String(), "local");
    EXPECT_EQ(conn->RemoteAddr().String(), "remote");
    conn->Close();
    EXPECT_TRUE(raw->closed());
    co_return;
  });
}

}  // namespace
}  // namespace mv::shadow
