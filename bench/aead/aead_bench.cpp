// Throughput of our AEAD seal and open on 16 KiB chunks for the four stream ciphers, next to
// `openssl speed -evp` measured in the same run. Both sides divide by CPU time, as openssl
// speed does by default, so other load on the machine does not skew the ratio.
//
//   bench_aead [seconds per measurement, default 1]
//
// Each figure is the best of three rounds. The last line reads "ratios: aes-128-gcm=X ..."
// with X the lower of seal/encrypt and open/decrypt against OpenSSL (target: at least 0.8).
#include "base/loop.hpp"
#include "proto/shadow_aead.hpp"
#include "proto/shadow_stream.hpp"
#include "support/mem_conn.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

using namespace mv;

constexpr std::size_t kChunk = 16384;
constexpr int kRounds = 3;

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Runs `op` (which processes `bytesPerOp` bytes) for about `seconds` of CPU time; bytes/s.
template <class F>
double Measure(double seconds, std::size_t bytesPerOp, F op, int batch = 64) {
  std::size_t ops = 0;
  const double start = CpuSeconds();
  double now = start;
  while (now - start < seconds) {
    for (int i = 0; i < batch; ++i) op();
    ops += batch;
    now = CpuSeconds();
  }
  return static_cast<double>(ops * bytesPerOp) / (now - start);
}

// openssl speed's figure for `algo` on 16384-byte buffers, in bytes/s (0 when it fails).
double OpensslSpeed(const char* algo, bool decrypt, int seconds) {
  const std::string cmd = std::string("openssl speed -mr -seconds ") + std::to_string(seconds) +
                          " -bytes 16384 " + (decrypt ? "-decrypt " : "") + "-evp " + algo +
                          " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return 0;
  double result = 0;
  char line[512];
  // Machine-readable form: "+F:<n>:<name>:<bytes per second for each size>".
  while (std::fgets(line, sizeof line, p)) {
    if (std::strncmp(line, "+F:", 3) != 0) continue;
    const char* last = std::strrchr(line, ':');
    if (last) result = std::strtod(last + 1, nullptr);
  }
  pclose(p);
  return result;
}

// The whole stream path (chunking, length seals, batching, read-ahead): bytes/s of writing
// 16 MiB in 1 MiB writes, and of reading them back in 64 KiB reads, for about `seconds`
// each. The memory is reused across rounds so that page faults do not count.
std::pair<double, double> StreamSpeed(const shadow::MetaCipherPtr& cipher, double seconds) {
  asio::io_context ctx;
  const std::string payload(1024 * 1024, 'x');
  constexpr int kWrites = 16;
  constexpr std::size_t kTotal = kWrites * 1024 * 1024;
  auto mem = mvtest::MemConn::Make(ctx.get_executor());
  auto writeAll = [&]() -> awaitable<void> {
    mem->written.clear();
    auto out = std::make_shared<shadow::streamConn>(mem, cipher);
    for (int i = 0; i < kWrites; ++i) co_await out->Write(asio::buffer(payload));
  };
  std::vector<char> buf(64 * 1024);
  std::size_t got = 0;
  auto readAll = [&]() -> awaitable<void> {
    mem->Rewind();
    auto in = std::make_shared<shadow::streamConn>(mem, cipher);
    for (;;) {
      auto r = co_await in->Read(asio::buffer(buf));
      if (!r) break;
      got += *r;
    }
  };
  RunBlocking(ctx, writeAll());
  mem->Feed(mem->written);  // every round reads back this first round's wire
  RunBlocking(ctx, readAll());
  const double write = Measure(seconds, kTotal, [&] { RunBlocking(ctx, writeAll()); }, 1);
  got = 0;
  const double read = Measure(seconds, kTotal, [&] { RunBlocking(ctx, readAll()); }, 1);
  if (got % kTotal != 0) std::fprintf(stderr, "stream read back %zu bytes\n", got);
  return {write, read};
}

struct Case {
  const char* name;
  const char* opensslName;
  std::size_t keySize;
  bool aes;
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  const Case cases[] = {
      {"aes-128-gcm", "aes-128-gcm", 16, true},
      {"aes-192-gcm", "aes-192-gcm", 24, true},
      {"aes-256-gcm", "aes-256-gcm", 32, true},
      {"chacha20-ietf-poly1305", "chacha20-poly1305", 32, false},
  };
  std::string ratios = "ratios:";
  for (const auto& c : cases) {
    std::vector<std::uint8_t> key(c.keySize), salt(std::max<std::size_t>(c.keySize, 16));
    RAND_bytes(key.data(), static_cast<int>(key.size()));
    RAND_bytes(salt.data(), static_cast<int>(salt.size()));
    auto cipher = c.aes ? shadow::AESGCM(key) : shadow::Chacha20Poly1305(key);
    if (!cipher) return 1;
    auto sealer = (*cipher)->Encrypter(salt);
    auto opener = (*cipher)->Decrypter(salt);
    if (!sealer || !opener) {
      std::fprintf(stderr, "%s: cannot set up the cipher\n", c.name);
      return 1;
    }

    std::vector<std::uint8_t> plain(kChunk, 0x5a), sealed(kChunk + shadow::kAeadTagSize);
    std::array<std::uint8_t, shadow::kAeadNonceSize> nonce{};
    // Opening needs genuine tags: a ring of chunks sealed under nonces 0..63.
    constexpr std::size_t kRing = 64;
    std::vector<std::vector<std::uint8_t>> ring(kRing, sealed);
    std::vector<std::array<std::uint8_t, shadow::kAeadNonceSize>> nonces(kRing);
    for (std::size_t i = 0; i < kRing; ++i) {
      nonces[i][0] = static_cast<std::uint8_t>(i);
      sealer->Seal(nonces[i].data(), plain.data(), kChunk, ring[i].data());
    }
    std::size_t k = 0, failures = 0;

    // The best of interleaved rounds, ours and OpenSSL's alike: on a busy machine a single
    // measurement mostly measures the neighbours.
    double seal = 0, open = 0, enc = 0, dec = 0;
    for (int round = 0; round < kRounds; ++round) {
      seal = std::max(seal, Measure(seconds, kChunk, [&] {
                        sealer->Seal(nonce.data(), plain.data(), kChunk, sealed.data());
                        shadow::IncrementNonce(nonce);
                      }));
      enc = std::max(enc, OpensslSpeed(c.opensslName, false, seconds));
      open = std::max(open, Measure(seconds, kChunk, [&] {
                        if (!opener->Open(nonces[k].data(), ring[k].data(), kChunk, plain.data()))
                          ++failures;
                        k = (k + 1) % kRing;
                      }));
      dec = std::max(dec, OpensslSpeed(c.opensslName, true, seconds));
    }
    if (failures) std::fprintf(stderr, "%s: %zu opens failed\n", c.name, failures);
    const auto [streamWrite, streamRead] = StreamSpeed(*cipher, seconds);
    const double ratio = (enc > 0 && dec > 0) ? std::min(seal / enc, open / dec) : 0;

    std::printf("%-23s seal %8.1f MB/s  openssl encrypt %8.1f MB/s  (%.2f)\n", c.name, seal / 1e6,
                enc / 1e6, enc > 0 ? seal / enc : 0);
    std::printf("%-23s open %8.1f MB/s  openssl decrypt %8.1f MB/s  (%.2f)\n", "", open / 1e6,
                dec / 1e6, dec > 0 ? open / dec : 0);
    std::printf("%-23s stream write %8.1f MB/s, stream read %8.1f MB/s\n", "", streamWrite / 1e6,
                streamRead / 1e6);
    char part[64];
    std::snprintf(part, sizeof part, " %s=%.2f", c.name, ratio);
    ratios += part;
  }
  std::printf("%s\n", ratios.c_str());
  return 0;
}
