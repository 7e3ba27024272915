// Downloads of the build on offer and of its patch, streamed from disk.
#pragma once

#include "net/http_router.hpp"
#include "refservice/service_core.hpp"

namespace mv::refsvc {

void AddUpdateFileRoutes(http::Router& router, CorePtr core);

}  // namespace mv::refsvc
