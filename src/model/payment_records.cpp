#include "model/payment_records.hpp"

namespace mv {

std::string Plan::String() const { return EncodeJson(*this); }
std::string PurchaseInfo::String() const { return EncodeJson(*this); }
std::string PurchaseRecord::String() const { return EncodeJson(*this); }
std::string AlipayRedirect::String() const { return EncodeJson(*this); }

}  // namespace mv
