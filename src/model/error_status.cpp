#include "model/error_status.hpp"

#include "base/printf.hpp"

namespace mv {

std::string ErrorStatus::Error() const {
  switch (code) {
    case kStatusInvalidCookie: return "Invalid Cookie";
    case kStatusExpiredCookie: return "Expired Cookie";
    case kStatusInvalidDevice: return "Invalid Device";
    case kStatusExpiredDevice: return "Expired Device";
    case kStatusUserExist: return "I_ERR_USER_EXIST";
    case kStatusWrongUserPwd: return "I_ERR_WRONG_USER_PWD";
    default: return Sprintf("status: %d", code);
  }
}

std::optional<ErrorStatus> ErrorStatus::Of(const mv::Error& err) {
  if (err.kind != ErrorKind::status) return std::nullopt;
  return ErrorStatus{err.status};
}

}  // namespace mv
