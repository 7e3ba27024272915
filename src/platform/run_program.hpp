// Runs a program to its end and collects what it said (tools the service calls, such as
// the patch maker), or starts one that goes on by itself (the browser).
#pragma once

#include "base/error.hpp"
#include "base/time.hpp"

#include <string>
#include <vector>

namespace mv::platform {

struct ProgramResult {
  int exitStatus = 0;  // 128 + the signal number when a signal ended it
  std::string output;  // standard output and standard error together
};

// Every program started here gets its standard streams and no other descriptor or handle of
// this process: a program that outlives this process (a browser) would otherwise hold its
// sockets, listeners included, and keep their ports from the next run.

// `argv[0]` is looked up in PATH. The arguments go to the program as they are, never
// through a shell. Fails when the program cannot be started.
// Blocks the calling thread until the program ends, or until `limit` has passed (zero: no
// limit): then the program is killed, with whatever it started and did not move out of its
// reach (its process group; on Windows its job), and the run fails with an error of kind
// timeout.
Result<ProgramResult> RunProgram(const std::vector<std::string>& argv, Duration limit = Duration::zero());
// The same, but `output` is standard output alone; standard error goes where this
// process's goes.
Result<ProgramResult> RunProgramStdout(const std::vector<std::string>& argv, Duration limit = Duration::zero());

// Starts `argv` detached from this process and returns once it runs (or failed to start),
// without waiting for it to end; nothing is left for this process to reap. Its standard
// streams are /dev/null. `argv[0]` is looked up in PATH; never through a shell.
Result<void> StartProgram(const std::vector<std::string>& argv);

}  // namespace mv::platform
