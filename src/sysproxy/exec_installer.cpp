#include "sysproxy/exec_installer.hpp"

#include "base/log.hpp"
#include "platform/persist_file.hpp"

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

}  // namespace

std::vector<std::string> Exec::Command(std::vector<std::string> args) const {
  args.insert(args.begin(), Filename);
  return args;
}

Result<std::string> ExecDir() {
  auto data = platform::UserDataDir();
  if (!data) return Fail(data.error());
  return (fs::path(*data) / "byteexec").string();
}

Result<Exec> New(std::string_view data, const std::string& name) {
  Log("Creating new at %v", name);
  std::lock_guard lock(installLock);
  std::string path = name;
  if (!fs::path(name).is_absolute()) {
    auto dir = ExecDir();
    if (!dir) return Fail(dir.error());
    if (auto made = platform::MakeDirs(*dir, kExecMode); !made) {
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
