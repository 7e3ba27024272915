// Runs a program to its end and collects what it said (tools the service calls, such as
// the patch maker). Blocks the calling thread.
#pragma once

#include "base/error.hpp"

#include <string>
#include <vector>

namespace mv::platform {

struct ProgramResult {
  int exitStatus = 0;  // 128 + the signal number when a signal ended it
  std::string output;  // standard output and standard error together
};

// `argv[0]` is looked up in PATH. The arguments go to the program as they are, never
// through a shell. Fails when the program cannot be started.
Result<ProgramResult> RunProgram(const std::vector<std::string>& argv);

}  // namespace mv::platform
