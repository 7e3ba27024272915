// Installs a program carried inside the client as an executable file of the user's own, in
// the "byteexec" folder of the user's data directory, so it can be run with a command line.
#pragma once

#include "base/error.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace mv {

struct Exec {
  std::string Filename;  // absolute

  // The command line that runs the file with `args` (not started).
  std::vector<std::string> Command(std::vector<std::string> args) const;
};

// The mode of the installed file and of the folder made for it.
inline constexpr unsigned kExecMode = 0744;

// The user's data directory (platform::UserDataDir) joined with "byteexec".
Result<std::string> ExecDir();

// Writes `data` as the executable `name`: a relative name goes into ExecDir(), an absolute
// one is used as it is. A file that already holds `data` is left untouched. Blocks the
// calling thread on file I/O; one installation at a time.
Result<Exec> New(std::string_view data, const std::string& name);

}  // namespace mv
