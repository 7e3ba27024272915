#include "model/user_records.hpp"

namespace mv {

std::string UserAuthInfo::String() const { return EncodeJson(*this); }
std::string UserRegInfo::String() const { return EncodeJson(*this); }
std::string UserResetPwdInfo::String() const { return EncodeJson(*this); }

}  // namespace mv
