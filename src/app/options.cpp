/*
 * Turns the argument list into client options, or into a refusal that carries an exit status and
 * the text to print. The arguments are walked once from the left, and each is split into a name
 * and an optional value. The first bad one ends the walk with a refusal, so options read before it
 * are dropped. When -cmd is repeated, the last one counts.
 */
#include "app/options.hpp"

#include <array>
#include <string_view>

namespace mv {

namespace {

std::optional<bool> ParseBool(std::string_view v) {
  static constexpr std::array<std::string_view, 6> yes{"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::array<std::string_view, 6> no{"0", "f", "F", "false", "FALSE", "False"};
  for (auto y : yes)
    if (v == y) return true;
  for (auto n : no)
    if (v == n) return false;
  return std::nullopt;
}

std::string Usage(const std::string& program) {
  return "Usage of " + program + ":\n  -cmd\n    \t" + kCmdUsage + "\n";
}

ParsedOptions Refuse(const std::string& why, const std::string& program) {
  return {std::nullopt, 2, why + "\n" + Usage(program)};
}

}  // namespace

ParsedOptions parseOptions(std::span<const std::string> args, const std::string& program) {
  clientOptions opts;
  for (const std::string& arg : args) {
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ends the options
    std::string_view name(arg);
    name.remove_prefix(1);
    // One dash or two mean the same: "--cmd=0" leaves "cmd=0" here, while a third dash is refused
    // below.
    if (name.front() == '-') {
      name.remove_prefix(1);
      if (name.empty()) break;  // "--"
    }
    if (name.empty() || name.front() == '-' || name.front() == '=')
      return Refuse("bad flag syntax: " + arg, program);
    std::optional<std::string_view> value;
    // Only the first '=' splits. "-cmd=" therefore has an empty value, which ParseBool rejects.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "help" || name == "h") return {std::nullopt, 0, Usage(program)};
    if (name != "cmd")
      return Refuse("flag provided but not defined: -" + std::string(name), program);
    // A value must be attached with '=': in "-cmd false" the option becomes true and "false" ends
    // the walk.
    if (!value) {
      opts.cmd = true;
      continue;
    }
    auto b = ParseBool(*value);
    if (!b)
      return Refuse("invalid boolean value \"" + std::string(*value) + "\" for -cmd: parse error",
                    program);
    opts.cmd = *b;
  }
  return {opts, 0, {}};
}

}  // namespace mv
