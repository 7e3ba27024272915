#include "sysproxy/exec_installer.hpp"

#include "base/log.hpp"
#include "platform/user_home.hpp"
#include "platform/persist_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace mv {

namespace {

namespace fs = std::filesystem;

// What a program's file name ends with on this system.
#ifdef _WIN32
constexpr std::string_view kExecSuffix = ".exe";
#else
constexpr std::string_view kExecSuffix = "";
#endif

std::mutex installLock;

// Like `mkdir -p` with `mode` for every folder it makes.
Result<void> MakeDirs(const std::string& dir, mode_t mode) {
  std::string path;
  for (const auto& part : fs::path(dir)) {
    path = (fs::path(path) / part).string();
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(Error::Other(std::strerror(errno)));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(Error::Other(std::strerror(ENOTDIR)));
  return {};
}

}  // namespace

std::vector<std::string> Exec::Command(std::vector<std::string> args) const {
  args.insert(args.begin(), Filename);
  return args;
}

Result<std::string> ExecDir() {
  // A relative XDG_DATA_HOME is to be ignored, as the XDG rules say.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/') {
    return (fs::path(data) / "moravel" / "byteexec").string();
  }
  auto home = platform::UserHomeDir();
  if (!home) return Fail(home.error());
  return (fs::path(*home) / ".local" / "share" / "moravel" / "byteexec").string();
}

Result<Exec> New(std::string_view data, const std::string& name) {
  Log("Creating new at %v", name);
  std::lock_guard lock(installLock);
  std::string path = name;
  if (!fs::path(name).is_absolute()) {
    auto dir = ExecDir();
    if (!dir) return Fail(dir.error());
    if (auto made = MakeDirs(*dir, kExecMode); !made) {
      return Fail(Error::Other(Sprintf("Unable to make folder %s: %s", *dir, made.error())));
    }
    path = (fs::path(*dir) / name).string();
  }
  path += kExecSuffix;
  Log("Placing executable in %s", path);
  if (auto saved = platform::Save(path, data, kExecMode); !saved) return Fail(saved.error());
  Log("File saved, returning new Exec");
  std::error_code ec;
  auto absolute = fs::absolute(path, ec);
  if (ec) return Fail(Error::Other(ec.message()));
  return Exec{absolute.string()};
}

}  // namespace mv
