#include "model/update_records.hpp"

namespace mv::autoupdate {

std::string Params::String() const { return EncodeJson(*this); }
std::string Result::String() const { return EncodeJson(*this); }

}  // namespace mv::autoupdate
