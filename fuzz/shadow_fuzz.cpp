// Feeds the AEAD stream reader hostile wire bytes. The first input byte picks the cipher,
// the mode and the read sizes; the second the size of the pieces the connection delivers.
// Raw mode hands the rest over as it is. Built mode seals the rest as chunks (length fields,
// top bits included, from the input), may cut the wire short or flip one bit, and checks
// that the reader returns a prefix of the payloads (all of them when the wire is intact)
// and then an error, never more and never a crash.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "proto/shadow_aead.hpp"
#include "proto/shadow_stream.hpp"
#include "support/mem_conn.hpp"

namespace {

using namespace mv;
using namespace mv::shadow;

using mvtest::MemConn;

shadow::MetaCipherPtr CipherOf(unsigned which) {
  static const std::vector<std::uint8_t> k16(16, 7), k24(24, 7), k32(32, 7);
  switch (which & 3) {
    case 0: return *shadow::AESGCM(k16);
    case 1: return *shadow::AESGCM(k24);
    case 2: return *shadow::AESGCM(k32);
    default: return *shadow::Chacha20Poly1305(k32);
  }
}

// Seals `in` as chunks: 2 bytes of length field, then that many payload bytes (fewer at
// the end of the input, keeping the field's top bits).
std::string Seal(const shadow::MetaCipherPtr& cipher, const std::uint8_t* in, std::size_t n,
                 std::string& payloads) {
  std::string salt(cipher->SaltSize(), 's');
  auto aead = cipher->Encrypter({reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size()});
  std::array<std::uint8_t, kAeadNonceSize> nonce{};
  std::string wire = salt;
  std::vector<std::uint8_t> buf(2 + kAeadTagSize + kMaxChunkPayload + kAeadTagSize);
  while (n >= 2) {
    std::uint16_t field = static_cast<std::uint16_t>(in[0] << 8 | in[1]);
    in += 2;
    n -= 2;
    const std::size_t len = std::min<std::size_t>(field & kMaxChunkPayload, n);
    field = static_cast<std::uint16_t>((field & ~kMaxChunkPayload) | len);
    buf[0] = static_cast<std::uint8_t>(field >> 8);
    buf[1] = static_cast<std::uint8_t>(field);
    aead->Seal(nonce.data(), buf.data(), 2, buf.data());
    shadow::IncrementNonce(nonce);
    aead->Seal(nonce.data(), in, len, buf.data() + 2 + kAeadTagSize);
    shadow::IncrementNonce(nonce);
    wire.append(reinterpret_cast<const char*>(buf.data()), 2 + kAeadTagSize + len + kAeadTagSize);
    payloads.append(reinterpret_cast<const char*>(in), len);
    in += len;
    n -= len;
  }
  return wire;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const unsigned mode = data[0];
  const std::size_t piece = std::size_t{data[1]} * 97 + 1;
  const unsigned damage = data[2] | unsigned{data[3]} << 8;
  data += 4;
  size -= 4;

  auto cipher = CipherOf(mode);
  const bool built = mode & 4;
  std::string expected, wire;
  if (built) {
    wire = Seal(cipher, data, size, expected);
    // Damage: 0 leaves the wire intact; odd values flip a bit, even ones cut it short.
    if (damage != 0 && !wire.empty()) {
      const std::size_t at = damage % wire.size();
      if (damage & 1) wire[at] = static_cast<char>(wire[at] ^ (1 << (damage >> 1 & 7)));
      else wire.resize(at);
    }
  } else {
    wire.assign(reinterpret_cast<const char*>(data), size);
  }
  const bool intact = built && damage == 0;
  const std::size_t wireSize = wire.size();

  asio::io_context ctx;
  auto conn = std::make_shared<shadow::streamConn>(
      MemConn::Make(ctx.get_executor(), std::move(wire), piece), cipher);
  std::string got;
  Error last;
  auto readAll = [&]() -> awaitable<void> {
    std::vector<char> buf(20000);
    unsigned step = mode >> 3;
    for (;;) {
      step = step * 1103515245u + 12345u;
      const std::size_t want = 1 + (step >> 8) % buf.size();
      auto r = co_await conn->Read(asio::buffer(buf.data(), want));
      if (!r) {
        last = r.error();
        co_return;
      }
      if (*r == 0 || *r > want) std::abort();
      got.append(buf.data(), *r);
      if (got.size() > wireSize) std::abort();
    }
  };
  RunBlocking(ctx, readAll());

  if (built && expected.compare(0, got.size(), got) != 0) std::abort();
  if (intact && (got != expected || last.message != "EOF")) std::abort();
  return 0;
}
