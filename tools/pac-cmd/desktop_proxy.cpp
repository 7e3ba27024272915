#include "desktop_proxy.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

namespace pac {

namespace {

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Desktops whose network settings live in org.gnome.system.proxy.
constexpr std::array<std::string_view, 12> kGnomeFamily = {
    "GNOME",    "GNOME-Classic", "GNOME-Flashback", "Unity", "X-Cinnamon", "Cinnamon",
    "MATE",     "Pantheon",      "Budgie",          "Deepin", "UKUI",      "XFCE"};

}  // namespace

Desktop DesktopFromList(std::string_view list) {
  while (!list.empty()) {
    const auto colon = list.find(':');
    const std::string_view entry = list.substr(0, colon);
    if (EqualNoCase(entry, "KDE")) return Desktop::kde;
    for (auto name : kGnomeFamily) {
      if (EqualNoCase(entry, name)) return Desktop::gnome;
    }
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return Desktop::unknown;
}

Desktop CurrentDesktop() {
#ifdef _WIN32
  return Desktop::windows;
#endif
  const char* list = std::getenv("XDG_CURRENT_DESKTOP");
  return list ? DesktopFromList(list) : Desktop::unknown;
}

std::unique_ptr<Store> StoreForDesktop(Desktop desktop, std::string* error) {
  switch (desktop) {
#ifdef _WIN32
    case Desktop::windows:
      return NewWinInetStore(error);
#else
    case Desktop::gnome:
      return NewGSettingsStore(error);
    case Desktop::kde:
      return NewKdeStore(error);
#endif
    default:
      break;
  }
  *error = "no desktop proxy setting known for XDG_CURRENT_DESKTOP=\"" +
           std::string(std::getenv("XDG_CURRENT_DESKTOP") ? std::getenv("XDG_CURRENT_DESKTOP") : "") +
           "\" (GNOME-family desktops and KDE are supported)";
  return nullptr;
}

bool IsPrintableUrl(std::string_view url) {
  return !url.empty() && std::all_of(url.begin(), url.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7f;
  });
}

}  // namespace pac
