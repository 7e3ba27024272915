// KDE's setting: the group [Proxy Settings] of kioslaverc, "ProxyType=2" (a configuration
// script) with "Proxy Config Script". KDE programs read the file again when KIO's
// reparse signal arrives on the session bus, which is sent where dbus-send is at hand.
#include "desktop_proxy.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

extern char** environ;

namespace pac {

namespace {

constexpr std::string_view kGroup = "[Proxy Settings]";
constexpr std::string_view kTypeKey = "ProxyType";
constexpr std::string_view kScriptKey = "Proxy Config Script";
constexpr std::string_view kScriptType = "2";
constexpr std::string_view kNoProxyType = "0";

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The file as lines, with the keys of one group read and written in place; every other
// line comes back out unchanged.
class IniFile {
 public:
  explicit IniFile(std::string text) {
    std::istringstream in(std::move(text));
    for (std::string line; std::getline(in, line);) lines_.push_back(line);
  }

  std::string Get(std::string_view key) const {
    const auto at = Find(key);
    if (!at) return {};
    const auto& line = lines_[*at];
    return std::string(Trim(std::string_view(line).substr(line.find('=') + 1)));
  }

  void Set(std::string_view key, std::string_view value) {
    std::string line = std::string(key) + "=" + std::string(value);
    if (auto at = Find(key)) {
      lines_[*at] = std::move(line);
      return;
    }
    auto group = GroupRange();
    if (!group) {
      if (!lines_.empty() && !Trim(lines_.back()).empty()) lines_.emplace_back();
      lines_.emplace_back(kGroup);
      lines_.push_back(std::move(line));
      return;
    }
    // After the group's last key, before the blank lines that separate it from the next.
    std::size_t end = group->second;
    while (end > group->first + 1 && Trim(lines_[end - 1]).empty()) --end;
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(end), std::move(line));
  }

  std::string Text() const {
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  // [header line, one past the group's last line)
  std::optional<std::pair<std::size_t, std::size_t>> GroupRange() const {
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (Trim(lines_[i]) != kGroup) continue;
      std::size_t end = i + 1;
      while (end < lines_.size() && !Trim(lines_[end]).starts_with('[')) ++end;
      return std::pair{i, end};
    }
    return std::nullopt;
  }

  std::optional<std::size_t> Find(std::string_view key) const {
    auto group = GroupRange();
    if (!group) return std::nullopt;
    for (std::size_t i = group->first + 1; i < group->second; ++i) {
      const std::string_view line = lines_[i];
      const auto eq = line.find('=');
      if (eq != std::string_view::npos && Trim(line.substr(0, eq)) == key) return i;
    }
    return std::nullopt;
  }

  std::vector<std::string> lines_;
};

std::string ConfigFile() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/') return std::string(config) + "/kioslaverc";
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.config/kioslaverc";
}

// Asks running KDE programs to read the proxy settings again. Best effort: without a
// session bus or dbus-send they read the file at their next start.
void NotifyKde() {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  char* argv[] = {const_cast<char*>("dbus-send"), const_cast<char*>("--session"),
                  const_cast<char*>("--type=signal"), const_cast<char*>("/KIO/Scheduler"),
                  const_cast<char*>("org.kde.KIO.Scheduler.reparseSlaveConfiguration"),
                  const_cast<char*>("string:"), nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv, environ) == 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}

class KdeStore : public Store {
 public:
  explicit KdeStore(std::string path) : path_(std::move(path)) {}

  std::optional<std::string> Show(std::string* error) override {
    auto ini = Load(error);
    if (!ini) return std::nullopt;
    if (ini->Get(kTypeKey) != kScriptType) return std::string();
    return ini->Get(kScriptKey);
  }

  bool On(const std::string& url, std::string* error) override {
    auto ini = Load(error);
    if (!ini) return false;
    ini->Set(kTypeKey, kScriptType);
    ini->Set(kScriptKey, url);
    return Store(*ini, error);
  }

  bool Off(const std::string& prefix, std::string* error) override {
    auto ini = Load(error);
    if (!ini) return false;
    if (ini->Get(kScriptKey).compare(0, prefix.size(), prefix) != 0) return true;
    ini->Set(kScriptKey, "");
    // A manual proxy the user chose stays; only the script's type goes.
    if (ini->Get(kTypeKey) == kScriptType) ini->Set(kTypeKey, kNoProxyType);
    return Store(*ini, error);
  }

 private:
  // A missing file is an empty one.
  std::optional<IniFile> Load(std::string* error) const {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return IniFile("");
      *error = "cannot read " + path_ + ": " + std::strerror(errno);
      return std::nullopt;
    }
    std::string text;
    char buf[8192];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) != 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *error = "cannot read " + path_ + ": " + std::strerror(errno);
        ::close(fd);
        return std::nullopt;
      }
      text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return IniFile(std::move(text));
  }

  // Written beside the file and renamed over it, so a reader sees the old or the new file
  // whole, never a half-written one.
  bool Store(const IniFile& ini, std::string* error) const {
    const auto slash = path_.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path_.substr(0, slash);
    ::mkdir(dir.c_str(), 0700);
    struct stat st {};
    const mode_t mode = ::stat(path_.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
    std::string tmp = path_ + ".pac-cmd-XXXXXX";
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0) {
      *error = "cannot write beside " + path_ + ": " + std::strerror(errno);
      return false;
    }
    const std::string text = ini.Text();
    bool ok = ::fchmod(fd, mode) == 0;
    for (std::size_t done = 0; ok && done < text.size();) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) done += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), path_.c_str()) != 0) {
      *error = "cannot write " + path_ + ": " + std::strerror(errno);
      ::unlink(tmp.c_str());
      return false;
    }
    NotifyKde();
    return true;
  }

  std::string path_;
};

}  // namespace

std::unique_ptr<Store> NewKdeStore(std::string*) { return std::make_unique<KdeStore>(ConfigFile()); }

}  // namespace pac
