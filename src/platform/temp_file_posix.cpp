#include "platform/temp_file.hpp"

#include "base/printf.hpp"
#include "platform/fd_posix.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace mv::platform {

Result<std::string> WriteTempFile(std::string_view prefix, std::string_view data) {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string name = (dir / (std::string(prefix) + "XXXXXX")).string();
  Fd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (fd.get() < 0) return Fail(Error::Other(std::generic_category().message(errno)));
  for (std::string_view rest = data; !rest.empty();) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      fd.Close();
      ::unlink(name.c_str());
      return Fail(Error::Other(Sprintf("write %s: %s", name, std::generic_category().message(err))));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  fd.Close();
  return name;
}

}  // namespace mv::platform
