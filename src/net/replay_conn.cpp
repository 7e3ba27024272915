/*
 * Serves each read from either the stored bytes or the inner connection, not both, so a call may
 * return less than its buffer holds.
 */
#include "net/replay_conn.hpp"

#include <cstring>

namespace mv {

awaitable<Result<std::size_t>> ReplayConn::Read(asio::mutable_buffer b) {
  if (pos_ < buffered_.size() && b.size() > 0) {
    std::size_t n = std::min(b.size(), buffered_.size() - pos_);
    std::memcpy(b.data(), buffered_.data() + pos_, n);
    pos_ += n;
    if (pos_ == buffered_.size()) {
      buffered_.clear();
      buffered_.shrink_to_fit();
      pos_ = 0;
    }
    co_return n;
  }
  co_return co_await inner_->Read(b);
}

}  // namespace mv
