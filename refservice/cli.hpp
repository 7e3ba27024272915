// The command line of moravel-refservice.
#pragma once

#include "base/error.hpp"
#include "refservice/service.hpp"

#include <span>
#include <string>

namespace mv::refsvc {

// The usage text printed for --help and after a mistake.
std::string Usage(const std::string& program);

// Every option takes a value, as "--name VALUE" or "--name=VALUE". An error names the
// option at fault; "--help" gives an error of kind not_found.
Result<ServiceOptions> ParseCommandLine(std::span<const std::string> args);

}  // namespace mv::refsvc
