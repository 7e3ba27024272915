// The payment provider's pages for Alipay: the page where the user authorises (or cancels)
// a pending payment, which then sends the browser back to the client's return address.
#pragma once

#include "net/http_router.hpp"
#include "refservice/service_core.hpp"

namespace mv::refsvc {

inline constexpr std::string_view kAlipayPagePath = "/pay/alipay";

void AddPayRoutes(http::Router& router, CorePtr core);

}  // namespace mv::refsvc
