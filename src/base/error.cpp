#include "base/error.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace mv {

const char* to_string(ErrorKind k) noexcept {
  switch (k) {
    case ErrorKind::other: return "other";
    case ErrorKind::eof: return "eof";
    case ErrorKind::timeout: return "timeout";
    case ErrorKind::closed: return "closed";
    case ErrorKind::refused: return "refused";
    case ErrorKind::not_found: return "not-found";
    case ErrorKind::status: return "status";
  }
  return "other";
}

namespace {
struct ConnCategory final : boost::system::error_category {
  const char* name() const noexcept override { return "mv"; }
  std::string message(int ev) const override {
    switch (static_cast<conn_errc>(ev)) {
      case conn_errc::closed: return "use of closed network connection";
      case conn_errc::timeout: return "i/o timeout";
      case conn_errc::refused: return "connection refused";
      case conn_errc::not_found: return "file does not exist";
      case conn_errc::status: return "status error";
    }
    return "unknown error";
  }
};
}  // namespace

const boost::system::error_category& conn_category() noexcept {
  static const ConnCategory cat;
  return cat;
}

Error Error::FromCode(const error_code& ec) {
  namespace ae = boost::asio::error;
  if (ec == ae::eof || ec == boost::asio::ssl::error::stream_truncated)
    return {ErrorKind::eof, "EOF", 0, ec};
  if (ec.category() == conn_category()) {
    switch (static_cast<conn_errc>(ec.value())) {
      case conn_errc::closed: return {ErrorKind::closed, ec.message(), 0, ec};
      case conn_errc::timeout: return {ErrorKind::timeout, ec.message(), 0, ec, true};
      case conn_errc::refused: return {ErrorKind::refused, ec.message(), 0, ec};
      case conn_errc::not_found: return {ErrorKind::not_found, ec.message(), 0, ec};
      case conn_errc::status: break;
    }
  }
  if (ec == ae::timed_out) return {ErrorKind::timeout, ec.message(), 0, ec, true};
  if (ec == ae::connection_refused) return {ErrorKind::refused, ec.message(), 0, ec};
  if (ec == ae::host_not_found || ec == ae::host_not_found_try_again)
    return {ErrorKind::not_found, ec.message(), 0, ec};
  bool temporary = ec == ae::no_descriptors || ec == ae::no_buffer_space ||
                   ec == ae::no_memory || ec == ae::connection_aborted ||
                   ec == ae::try_again || ec == boost::system::errc::too_many_files_open_in_system;
  return {ErrorKind::other, ec.message(), 0, ec, temporary};
}

Error Error::Wrap(std::string_view prefix) const {
  Error e = *this;
  e.message.insert(0, prefix);
  return e;
}

error_code Error::ToCode() const {
  switch (kind) {
    case ErrorKind::eof: return boost::asio::error::eof;
    case ErrorKind::timeout: return make_error_code(conn_errc::timeout);
    case ErrorKind::closed: return make_error_code(conn_errc::closed);
    case ErrorKind::refused: return code ? code : make_error_code(conn_errc::refused);
    case ErrorKind::not_found: return code ? code : make_error_code(conn_errc::not_found);
    case ErrorKind::status: return make_error_code(conn_errc::status);
    case ErrorKind::other: break;
  }
  return code ? code : make_error_code(boost::system::errc::io_error);
}

}  // namespace mv
