#include "platform/executable_path.hpp"

namespace mv::platform {

Result<std::filesystem::path> ExecutablePath() {
  // The kernel's link names the file the process was started from, whatever the command
  // line or the working directory said.
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(Error::FromCode(ec).Wrap("readlink /proc/self/exe: "));
  return path.lexically_normal();
}

}  // namespace mv::platform
