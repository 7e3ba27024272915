// A desktop proxy setting of the test's own: GSettings on the keyfile backend and KDE's
// kioslaverc, both under a temporary XDG_CONFIG_HOME, so nothing a test does reaches the
// settings of the person running it. Programs started meanwhile inherit the environment.
#pragma once

#include "platform/run_program.hpp"
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

namespace mvtest {

// The environment that points GSettings and KDE's file at `configHome`.
inline std::map<std::string, std::string> PrivateDesktopEnv(const std::filesystem::path& configHome,
                                                            const std::string& desktop = "GNOME") {
  return {{"XDG_CONFIG_HOME", configHome.string()},
          {"GSETTINGS_BACKEND", "keyfile"},
          {"XDG_CURRENT_DESKTOP", desktop}};
}

// Reads org.gnome.system.proxy from the keyfile under `configHome` with the gsettings tool.
inline std::string GSettingsGet(const std::filesystem::path& configHome, const std::string& key) {
  auto r = mv::platform::RunProgram({"env", "XDG_CONFIG_HOME=" + configHome.string(),
                                     "GSETTINGS_BACKEND=keyfile", "gsettings", "get",
                                     "org.gnome.system.proxy", key});
  if (!r || r->exitStatus != 0) return "<gsettings failed>";
  std::string out = r->output;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;  // quoted as gsettings prints strings: 'auto'
}

inline void GSettingsSet(const std::filesystem::path& configHome, const std::string& key,
                         const std::string& value) {
  (void)mv::platform::RunProgram({"env", "XDG_CONFIG_HOME=" + configHome.string(),
                                  "GSETTINGS_BACKEND=keyfile", "gsettings", "set",
                                  "org.gnome.system.proxy", key, value});
}

// Sets the private desktop's variables in this process while it lives.
class PrivateDesktop {
 public:
  explicit PrivateDesktop(const std::string& desktop = "GNOME") {
    for (const auto& [k, v] : PrivateDesktopEnv(config(), desktop)) {
      const char* old = ::getenv(k.c_str());
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
      ::setenv(k.c_str(), v.c_str(), 1);
    }
  }
  ~PrivateDesktop() {
    for (const auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }
  PrivateDesktop(const PrivateDesktop&) = delete;
  PrivateDesktop& operator=(const PrivateDesktop&) = delete;

  std::filesystem::path config() const { return dir_.path / "config"; }
  std::string Get(const std::string& key) const { return GSettingsGet(config(), key); }
  void Set(const std::string& key, const std::string& value) const { GSettingsSet(config(), key, value); }
  std::string KdeFile() const {
    std::ifstream in(config() / "kioslaverc");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  TempDir dir_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace mvtest
