// The buffers of the relays. A relay direction holds one only while it moves bytes, so an
// idle connection holds none; a released buffer waits in a small free list of the thread
// (the loop's) for the next direction that has bytes, so a busy relay allocates nothing per
// read.
#pragma once

#include <cstddef>
#include <memory>

namespace mv {

// Several mux frames' worth: a stream's read takes every queued frame that fits, and each
// write to a socket is a system call (and, for a local reader that sleeps, its wake-up).
inline constexpr std::size_t kRelayBufferSize = 262144;

// Released buffers a thread keeps for reuse; more are freed.
inline constexpr std::size_t kSpareRelayBuffers = 4;

class RelayBuffer {
 public:
  // A spare buffer of this thread, or a new one. Its bytes are not cleared.
  static RelayBuffer Take();

  RelayBuffer(RelayBuffer&&) noexcept = default;
  RelayBuffer& operator=(RelayBuffer&&) = delete;
  // Back to the free list it came from, or freed when that list is full.
  ~RelayBuffer();

  std::byte* data() const { return bytes_.get(); }
  static constexpr std::size_t size() { return kRelayBufferSize; }

  // Buffers taken on this thread and not yet released.
  static std::size_t InUse();

 private:
  struct Spares;
  static const std::shared_ptr<Spares>& ThreadSpares();
  RelayBuffer(std::shared_ptr<Spares> home, std::unique_ptr<std::byte[]> bytes);

  // Held by every buffer, so one released after its thread has gone still has a home.
  std::shared_ptr<Spares> home_;
  std::unique_ptr<std::byte[]> bytes_;
};

}  // namespace mv
