// The numeric status that is an error: an HTTP status of the control server, or the status a
// proxy answers the credential handshake with. It travels as an mv::Error of kind status
// whose `status` holds the number, so callers test
// `err.kind == ErrorKind::status && err.status == kStatusInvalidCookie`.
#pragma once

#include "base/error.hpp"

#include <optional>
#include <string>

namespace mv {

inline constexpr int kStatusInvalidCookie = 460;  // the stored device and user are dropped
inline constexpr int kStatusExpiredCookie = 461;
inline constexpr int kStatusInvalidDevice = 470;
inline constexpr int kStatusExpiredDevice = 471;
inline constexpr int kStatusUserExist = 480;      // the texts of these two are locale keys
inline constexpr int kStatusWrongUserPwd = 481;

struct ErrorStatus {
  int code = 0;

  // The fixed text of the six known codes, else "status: <code>".
  std::string Error() const;
  // Every status may pass on a later try.
  bool Recoverable() const { return true; }
  // The error value that operations return.
  mv::Error AsError() const { return mv::Error::Status(code, Error()); }
  operator mv::Error() const { return AsError(); }

  // The status that `err` carries, if it is one.
  static std::optional<ErrorStatus> Of(const mv::Error& err);
};

}  // namespace mv
