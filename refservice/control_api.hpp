// The control API: device registration, users, credit, proxy lists, payments and update
// checks, each a POST with a JSON body (or cookie headers) answered with JSON.
#pragma once

#include "net/http_router.hpp"
#include "refservice/service_core.hpp"

namespace mv::refsvc {

// Adds the control paths to `router`. Each request is logged with its answer's status.
void AddControlRoutes(http::Router& router, CorePtr core);

// A handler that logs "[api] METHOD PATH STATUS" after `h` answered.
http::Handler Logged(http::Handler h);

}  // namespace mv::refsvc
