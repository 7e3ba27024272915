#include "model/records.hpp"

namespace mv {

std::string Cookie::String() const { return EncodeJson(*this); }
std::string RegDevice::String() const { return EncodeJson(*this); }
std::string RegUser::String() const { return EncodeJson(*this); }
std::string ProxyInfo::String() const { return EncodeJson(*this); }
std::string ProxyList::String() const { return EncodeJson(*this); }

}  // namespace mv
