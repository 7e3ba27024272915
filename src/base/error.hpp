// The error value that every operation returns beside its result (no exceptions cross a
// component boundary).
#pragma once

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace mv {

using boost::system::error_code;

enum class ErrorKind : std::uint8_t {
  other,
  eof,        // the peer ended the stream
  timeout,    // a deadline or time limit passed
  closed,     // the object was closed (by us)
  refused,    // the peer or the destination refused
  not_found,  // a path, key or name that does not exist
  status,     // a numeric status that is an error (HTTP or proxy status)
};

const char* to_string(ErrorKind k) noexcept;

struct Error {
  ErrorKind kind = ErrorKind::other;
  // The fixed text the program shows; a wrapping error puts its prefix before it.
  std::string message;
  // The status number when kind == status.
  int status = 0;
  // The system or library code behind the error, when there is one.
  error_code code;
  // Retrying the same operation later may succeed (accept back-off, pipe deadlines).
  bool temporary = false;

  static Error Eof() { return {ErrorKind::eof, "EOF"}; }
  static Error Timeout(std::string msg = "i/o timeout") {
    return {ErrorKind::timeout, std::move(msg), 0, {}, true};
  }
  static Error Closed(std::string msg = "use of closed network connection") {
    return {ErrorKind::closed, std::move(msg)};
  }
  static Error NotFound(std::string msg = "file does not exist") {
    return {ErrorKind::not_found, std::move(msg)};
  }
  static Error Status(int code, std::string text) {
    return {ErrorKind::status, std::move(text), code};
  }
  static Error Other(std::string msg) { return {ErrorKind::other, std::move(msg)}; }
  // An Asio/system error code, with its kind recognised (eof, timeout, refused ...).
  static Error FromCode(const error_code& ec);

  bool Is(ErrorKind k) const noexcept { return kind == k; }
  bool IsTimeout() const noexcept { return kind == ErrorKind::timeout; }

  // This error with `prefix` put before its message; the kind and codes stay.
  Error Wrap(std::string_view prefix) const;

  // The error as an Asio error code, for adapters that hand errors to Asio and Beast
  // (end of stream becomes asio::error::eof, which they test for).
  error_code ToCode() const;

  const std::string& what() const noexcept { return message; }
};

template <class T>
using Result = std::expected<T, Error>;

// `return Fail(...)` reads better than `return std::unexpected(...)`.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(ErrorKind k, std::string msg) {
  return std::unexpected<Error>(Error{k, std::move(msg)});
}

// The codes of our own that have no exact system equivalent, so that their kind survives a
// trip through Asio (TLS and HTTP over any Conn).
enum class conn_errc { closed = 1, timeout = 2, refused = 3, not_found = 4, status = 5 };
const boost::system::error_category& conn_category() noexcept;
inline error_code make_error_code(conn_errc e) noexcept {
  return {static_cast<int>(e), conn_category()};
}

}  // namespace mv

template <>
struct boost::system::is_error_code_enum<mv::conn_errc> : std::true_type {};
