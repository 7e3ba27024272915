// Any Conn as an Asio AsyncReadStream/AsyncWriteStream, so that asio::ssl::stream and
// Beast's HTTP reader and writer run over every transport of the program.
#pragma once

#include "net/conn.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>

namespace mv {

namespace detail {
using IoHandler = asio::any_completion_handler<void(error_code, std::size_t)>;
void StartRead(const ConnPtr& c, asio::mutable_buffer b, IoHandler h);
void StartWrite(const ConnPtr& c, asio::const_buffer b, IoHandler h);

template <class Buffer, class Seq>
Buffer FirstNonEmpty(const Seq& seq) {
  for (auto it = asio::buffer_sequence_begin(seq), end = asio::buffer_sequence_end(seq); it != end;
       ++it) {
    Buffer b(*it);
    if (b.size() != 0) return b;
  }
  return Buffer();
}
}  // namespace detail

class ConnStream {
 public:
  using executor_type = Executor;
  using lowest_layer_type = ConnStream;  // asio::ssl::stream asks for it

  explicit ConnStream(ConnPtr c) noexcept : conn_(std::move(c)) {}

  executor_type get_executor() const noexcept { return conn_->get_executor(); }
  lowest_layer_type& lowest_layer() noexcept { return *this; }
  const lowest_layer_type& lowest_layer() const noexcept { return *this; }
  const ConnPtr& conn() const noexcept { return conn_; }

  // Errors come back as Error::ToCode(): end of stream is asio::error::eof, and the
  // timeout and closed kinds survive the trip (Error::FromCode).
  template <class MutableBufferSequence,
            asio::completion_token_for<void(error_code, std::size_t)> Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, ConnPtr c, asio::mutable_buffer b) {
          detail::StartRead(c, b, std::move(handler));
        },
        token, conn_, detail::FirstNonEmpty<asio::mutable_buffer>(buffers));
  }

  template <class ConstBufferSequence,
            asio::completion_token_for<void(error_code, std::size_t)> Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, ConnPtr c, asio::const_buffer b) {
          detail::StartWrite(c, b, std::move(handler));
        },
        token, conn_, detail::FirstNonEmpty<asio::const_buffer>(buffers));
  }

 private:
  ConnPtr conn_;
};

}  // namespace mv
