// pac-cmd: points the desktop's automatic proxy configuration at a PAC URL, removes it again,
// or shows it. The client installs this program and runs it with one of three command lines:
//
//   pac-cmd on URL       use URL as the automatic configuration script (exit 0 on success)
//   pac-cmd off PREFIX   remove the script address and go direct, when the address begins
//                        with PREFIX (a setting of someone else is left alone)
//   pac-cmd show         print the script address in effect and a line feed, or nothing
//
// The desktop in use comes from XDG_CURRENT_DESKTOP: GNOME and its relatives keep the setting
// in GSettings (org.gnome.system.proxy), KDE in its kioslaverc file. Nothing here goes
// through a shell, so no URL can change what is run.
#include "desktop_proxy.hpp"

#include <cstdio>
#include <string>
#include <string_view>

namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;

int Usage(const char* program) {
  std::fprintf(stderr, "Usage: %s [show | on  <pac url> | off [prefix-of-old-pac-url]]\n", program);
  return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = argc > 0 ? argv[0] : "pac-cmd";
  if (argc < 2) return Usage(program);
  const std::string_view command = argv[1];
  const bool show = command == "show" && argc == 2;
  const bool on = command == "on" && argc == 3;
  const bool off = command == "off" && (argc == 2 || argc == 3);
  if (!show && !on && !off) return Usage(program);

  std::string error;
  auto store = pac::StoreForDesktop(pac::CurrentDesktop(), &error);
  if (!store) {
    // Nothing to show where no desktop setting exists; changing it is an error.
    if (show) return 0;
    std::fprintf(stderr, "%s: %s\n", program, error.c_str());
    return kFailed;
  }

  if (show) {
    auto url = store->Show(&error);
    if (!url) {
      std::fprintf(stderr, "%s: %s\n", program, error.c_str());
      return kFailed;
    }
    if (!url->empty()) std::printf("%s\n", url->c_str());
    return 0;
  }
  if (on) {
    const std::string url = argv[2];
    // One address on one line is what "show" promises; an empty one would mean no script.
    if (!pac::IsPrintableUrl(url)) {
      std::fprintf(stderr, "%s: not a usable PAC URL\n", program);
      return kUsage;
    }
    if (!store->On(url, &error)) {
      std::fprintf(stderr, "%s: %s\n", program, error.c_str());
      return kFailed;
    }
    return 0;
  }
  const std::string prefix = argc == 3 ? argv[2] : "";
  if (!store->Off(prefix, &error)) {
    std::fprintf(stderr, "%s: %s\n", program, error.c_str());
    return kFailed;
  }
  return 0;
}
