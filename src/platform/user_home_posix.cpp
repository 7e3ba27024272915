/*
 * Takes the home directory from a non-empty HOME, else from the password entry of the real user
 * id.
 */
#include "platform/user_home.hpp"

#include "base/printf.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace mv::platform {

Result<std::string> UserHomeDir() {
  // HOME is what the user's session says; the password database is the fallback for
  // processes started without it.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  const uid_t uid = getuid();
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // The size is only a hint, and sysconf gives -1 when it has none. ERANGE below doubles the
  // buffer, say 16384 to 32768, and looks up again.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc;
  while ((rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0) {
    return Fail(ErrorKind::other, Sprintf("user: lookup userid %d: %s", uid,
                                          std::generic_category().message(rc)));
  }
  // A lookup without a match also returns 0, so only the null pointer tells it from success.
  if (found == nullptr) return Fail(ErrorKind::not_found, Sprintf("user: unknown userid %d", uid));
  if (pw.pw_dir == nullptr || *pw.pw_dir == '\0') {
    return Fail(ErrorKind::not_found, Sprintf("user: userid %d has no home directory", uid));
  }
  // The strings of pw point into buf, so the path is copied out before buf is destroyed.
  return std::string(pw.pw_dir);
}

}  // namespace mv::platform
