#include "proto/shadow_stream.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <optional>

namespace mv::shadow {

namespace {

constexpr std::size_t kLengthWire = 2 + kAeadTagSize;
constexpr std::size_t kChunkOverhead = kLengthWire + kAeadTagSize;
constexpr std::size_t kMaxChunkWire = kChunkOverhead + kMaxChunkPayload;
// A large write goes to the connection below up to 16 chunks (256 KiB) at a time, and a
// read takes in what the connection has up to as much: fewer system calls on the bulk path.
constexpr std::size_t kWriteBatch = 16;
constexpr std::size_t kReadBuffer = 16 * kMaxChunkWire;
constexpr std::size_t kMaxSaltSize = 32;

Error AuthenticationError() { return Error::Other("cipher: message authentication failed"); }

}  // namespace

class streamConn::writer {
 public:
  explicit writer(Aead aead) : aead_(std::move(aead)) {}

  void SetFailed(Error e) { broken_ = std::move(e); }

  awaitable<WriteResult> Write(Conn& dst, asio::const_buffer b) {
    if (broken_) co_return WriteResult{0, broken_};
    const auto* src = static_cast<const std::uint8_t*>(b.data());
    std::size_t left = b.size(), done = 0;
    while (left > 0) {
      std::array<std::size_t, kWriteBatch> pieces{};
      std::size_t count = 0, off = 0;
      std::uint8_t* buf = Room(left);
      for (; left > 0 && count < kWriteBatch; ++count) {
        const std::size_t n = std::min(left, kMaxChunkPayload);
        buf[off] = static_cast<std::uint8_t>(n >> 8);
        buf[off + 1] = static_cast<std::uint8_t>(n);
        if (!Seal(buf + off, 2, buf + off) || !Seal(src, n, buf + off + kLengthWire)) {
          broken_ = Error::Other("cipher: cannot seal a chunk");
          co_return WriteResult{done, broken_};
        }
        off += kChunkOverhead + n;
        src += n;
        left -= n;
        pieces[count] = n;
      }
      auto r = co_await dst.Write(asio::buffer(buf, off));
      if (!r) {
        // Only the chunks that reached the connection whole count as written.
        std::size_t wrote = r.n;
        for (std::size_t i = 0; i < count && wrote >= pieces[i] + kChunkOverhead; ++i) {
          done += pieces[i];
          wrote -= pieces[i] + kChunkOverhead;
        }
        broken_ = r.err;
        co_return WriteResult{done, broken_};
      }
      for (std::size_t i = 0; i < count; ++i) done += pieces[i];
    }
    co_return WriteResult{done, std::nullopt};
  }

 private:
  bool Seal(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    const bool ok = aead_.Seal(nonce_.data(), in, n, out);
    IncrementNonce(nonce_);
    return ok;
  }

  // Room for the sealed chunks of the next batch of `left` bytes. The buffer grows to the
  // largest batch written, so a stream of small writes keeps a small one.
  std::uint8_t* Room(std::size_t left) {
    const std::size_t chunks =
        std::min(kWriteBatch, (left + kMaxChunkPayload - 1) / kMaxChunkPayload);
    const std::size_t need = std::min(left, chunks * kMaxChunkPayload) + chunks * kChunkOverhead;
    if (need > cap_) {
      buf_ = std::make_unique_for_overwrite<std::uint8_t[]>(need);
      cap_ = need;
    }
    return buf_.get();
  }

  Aead aead_;
  std::array<std::uint8_t, kAeadNonceSize> nonce_{};
  std::unique_ptr<std::uint8_t[]> buf_;  // sealed chunks of one batch
  std::size_t cap_ = 0;
  std::optional<Error> broken_;
};

// Reads ahead into one buffer and opens chunks in place; a payload that fits the caller's
// buffer is opened straight into it, one that does not is handed out from the buffer
// (`leftover`). A chunk left half-read by a timeout is resumed by the next call.
class streamConn::reader {
 public:
  explicit reader(MetaCipherPtr cipher)
      : cipher_(std::move(cipher)),
        buf_(std::make_unique_for_overwrite<std::uint8_t[]>(kReadBuffer)) {}

  awaitable<Result<std::size_t>> Read(Conn& src, asio::mutable_buffer out) {
    if (out.size() == 0) co_return 0;
    if (!leftover_.empty()) co_return TakeLeftover(out);
    if (broken_) co_return Fail(*broken_);
    if (!aead_) {
      const std::size_t saltSize = cipher_->SaltSize();
      if (auto f = co_await Fill(src, saltSize); !f) co_return Fail(f.error());
      auto a = cipher_->Decrypter({buf_.get() + start_, saltSize});
      if (!a) {
        broken_ = a.error();
        co_return Fail(a.error());
      }
      aead_.emplace(*std::move(a));
      start_ += saltSize;
    }

    auto* dst = static_cast<std::uint8_t*>(out.data());
    std::size_t n = 0;
    // Opens chunks until the caller's buffer is full or, once it holds something, until the
    // next chunk would need the connection or would not fit.
    for (;;) {
      if (!payloadLen_) {
        if (Buffered() < kLengthWire) {
          if (n > 0) break;
          if (auto f = co_await Fill(src, kLengthWire); !f) co_return Fail(f.error());
        }
        std::uint8_t* p = buf_.get() + start_;
        if (!Open(p, 2, p)) break;
        payloadLen_ = ((std::size_t{p[0]} << 8) | p[1]) & kMaxChunkPayload;
        start_ += kLengthWire;
      }
      const std::size_t len = *payloadLen_;
      const std::size_t room = out.size() - n;
      if (n > 0 && (Buffered() < len + kAeadTagSize || len > room)) break;
      if (Buffered() < len + kAeadTagSize) {
        if (auto f = co_await Fill(src, len + kAeadTagSize); !f) co_return Fail(f.error());
      }
      std::uint8_t* p = buf_.get() + start_;
      std::uint8_t* plain = len <= room ? dst + n : p;
      if (!Open(p, len, plain)) break;
      start_ += len + kAeadTagSize;
      payloadLen_.reset();
      if (plain == p) {
        leftover_ = {p, len};
        n += TakeLeftover(out + n);
        break;
      }
      n += len;
      if (n == out.size()) break;
    }
    // An authentication failure after some bytes were opened shows at the next call.
    if (n == 0 && broken_) co_return Fail(*broken_);
    co_return n;
  }

 private:
  std::size_t Buffered() const { return end_ - start_; }

  bool Open(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    const bool ok = aead_->Open(nonce_.data(), in, n, out);
    IncrementNonce(nonce_);
    if (!ok) broken_ = AuthenticationError();
    return ok;
  }

  std::size_t TakeLeftover(asio::mutable_buffer out) {
    const std::size_t k = std::min(out.size(), leftover_.size());
    std::memcpy(out.data(), leftover_.data(), k);
    leftover_ = leftover_.subspan(k);
    return k;
  }

  // Makes at least `need` bytes (at most one chunk) buffered. Called only when no leftover
  // points into the buffer, so the buffered bytes may move to its start.
  awaitable<Result<void>> Fill(Conn& src, std::size_t need) {
    if (kReadBuffer - start_ < need) {
      std::memmove(buf_.get(), buf_.get() + start_, Buffered());
      end_ -= start_;
      start_ = 0;
    }
    while (Buffered() < need) {
      auto r = co_await src.Read(asio::buffer(buf_.get() + end_, kReadBuffer - end_));
      if (!r) {
        const bool midChunk = Buffered() > 0 || payloadLen_.has_value();
        if (r.error().Is(ErrorKind::eof) && midChunk)
          co_return Fail(ErrorKind::eof, "unexpected EOF");
        co_return Fail(r.error());
      }
      end_ += *r;
    }
    co_return Result<void>{};
  }

  MetaCipherPtr cipher_;
  std::optional<Aead> aead_;
  std::array<std::uint8_t, kAeadNonceSize> nonce_{};
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t start_ = 0, end_ = 0;         // buffered bytes not yet opened
  std::span<const std::uint8_t> leftover_;  // opened bytes not yet handed out
  std::optional<std::size_t> payloadLen_;   // length of a chunk whose payload is pending
  std::optional<Error> broken_;
};

streamConn::streamConn(ConnPtr conn, MetaCipherPtr cipher)
    : conn_(std::move(conn)), cipher_(std::move(cipher)) {}

streamConn::~streamConn() = default;

awaitable<Result<std::size_t>> streamConn::Read(asio::mutable_buffer b) {
  auto self = shared_from_this();
  if (!r_) r_ = std::make_unique<reader>(cipher_);
  co_return co_await r_->Read(*conn_, b);
}

awaitable<WriteResult> streamConn::Write(asio::const_buffer b) {
  auto self = shared_from_this();
  if (!w_) {
    std::array<std::uint8_t, kMaxSaltSize> saltBuf{};
    auto salt = std::span(saltBuf).first(cipher_->SaltSize());
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1)
      co_return WriteResult{0, Error::Other("crypto/rand: random source failed")};
    auto aead = cipher_->Encrypter(salt);
    if (!aead) co_return WriteResult{0, aead.error()};
    w_ = std::make_unique<writer>(*std::move(aead));
    auto r = co_await conn_->Write(asio::buffer(salt.data(), salt.size()));
    if (!r) {
      w_->SetFailed(*r.err);
      co_return WriteResult{0, r.err};
    }
  }
  co_return co_await w_->Write(*conn_, b);
}

}  // namespace mv::shadow
