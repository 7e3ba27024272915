// The BIO between an SSL object and the byte buffers of its TlsConn. OpenSSL reads records
// from `in` and writes records to the end of `out`; the connection moves the bytes to and
// from the Conn below. With a BIO pair (what asio::ssl uses) every record is flushed on its
// own, so one large write became a system call per 16 KiB record; here a whole write's
// records leave together, and a read takes in what the Conn below has.
#pragma once

#include <openssl/bio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mv::detail {

// Ciphertext read from below and not yet taken by OpenSSL.
struct TlsInBuffer {
  std::vector<std::uint8_t> bytes;
  std::size_t begin = 0, end = 0;
  std::size_t size() const { return end - begin; }
};

struct TlsBuffers {
  TlsInBuffer in;
  std::vector<std::uint8_t> out;  // records not yet handed to the Conn below
};

// A new BIO over `bufs`, which must outlive it. Reads say "retry" when `in` is empty, so
// OpenSSL reports SSL_ERROR_WANT_READ; writes always take everything.
BIO* NewTlsBufferBio(TlsBuffers* bufs);

}  // namespace mv::detail
