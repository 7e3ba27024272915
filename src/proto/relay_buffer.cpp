#include "proto/relay_buffer.hpp"

#include <utility>
#include <vector>

namespace mv {

struct RelayBuffer::Spares {
  // Room for every spare from the start, so that a release never allocates.
  Spares() { free.reserve(kSpareRelayBuffers); }
  std::vector<std::unique_ptr<std::byte[]>> free;
  std::size_t inUse = 0;
};

const std::shared_ptr<RelayBuffer::Spares>& RelayBuffer::ThreadSpares() {
  thread_local const auto spares = std::make_shared<Spares>();
  return spares;
}

RelayBuffer::RelayBuffer(std::shared_ptr<Spares> home, std::unique_ptr<std::byte[]> bytes)
    : home_(std::move(home)), bytes_(std::move(bytes)) {
  ++home_->inUse;
}

RelayBuffer RelayBuffer::Take() {
  const auto& spares = ThreadSpares();
  std::unique_ptr<std::byte[]> bytes;
  if (spares->free.empty()) {
    bytes = std::make_unique_for_overwrite<std::byte[]>(kRelayBufferSize);
  } else {
    bytes = std::move(spares->free.back());
    spares->free.pop_back();
  }
  return RelayBuffer(spares, std::move(bytes));
}

RelayBuffer::~RelayBuffer() {
  if (!bytes_) return;  // moved from
  --home_->inUse;
  if (home_->free.size() < kSpareRelayBuffers) home_->free.push_back(std::move(bytes_));
}

std::size_t RelayBuffer::InUse() { return ThreadSpares()->inUse; }

}  // namespace mv
