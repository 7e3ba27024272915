// A message body read as a stream: every HTTP body of the engine (client responses, server
// requests, outgoing bodies given as a stream) is one of these, never a buffer of the whole.
#pragma once

#include "base/error.hpp"
#include "base/loop.hpp"

#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <limits>
#include <memory>
#include <string>

namespace mv::http {

inline constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // At least one byte, or an error; the end of the body is an error of kind eof.
  virtual awaitable<Result<std::size_t>> Read(asio::mutable_buffer b) = 0;
  // Gives up what is left (the connection below is then not reused). Idempotent.
  virtual void Close() = 0;

  // The rest of the body; fails with "http: body too large" beyond `limit` bytes.
  awaitable<Result<std::string>> ReadAll(std::size_t limit = kNoLimit);
  // Reads and discards the rest (so the connection can serve the next message), then closes.
  awaitable<Result<void>> Drain();
};

using BodyPtr = std::shared_ptr<BodyReader>;

// A body reading `bytes` from their start (each call gives a fresh reader).
BodyPtr BytesBody(std::shared_ptr<const std::string> bytes);
BodyPtr BytesBody(std::string bytes);
// A body that is at its end at once.
BodyPtr EmptyBody();

}  // namespace mv::http
