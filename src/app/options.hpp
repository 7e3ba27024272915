// The command line: one boolean option, -cmd.
#pragma once

#include <optional>
#include <span>
#include <string>

namespace mv {

struct clientOptions {
  bool cmd = false;  // headless: no tray
};

inline constexpr const char* kCmdUsage = "command line without launching gui";

struct ParsedOptions {
  std::optional<clientOptions> options;  // absent: the command line was refused
  int exitStatus = 0;                    // when refused: 0 for a help request, else 2
  std::string output;                    // what to print on standard error when refused
};

// Accepts -cmd, --cmd, -cmd=BOOL and --cmd=BOOL (BOOL as 1, 0, t, f, true, false, TRUE,
// FALSE, True, False); parsing stops at "--" or at the first argument that is not an option.
ParsedOptions parseOptions(std::span<const std::string> args, const std::string& program);

}  // namespace mv
