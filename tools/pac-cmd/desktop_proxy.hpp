// Where the desktop keeps its automatic proxy configuration, and the three operations the
// helper performs on it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pac {

enum class Desktop { gnome, kde, windows, unknown };

// From XDG_CURRENT_DESKTOP, a colon-separated list ("ubuntu:GNOME"): its first entry that
// names a desktop with a proxy setting of its own. On Windows, always Windows.
Desktop CurrentDesktop();
Desktop DesktopFromList(std::string_view list);

class Store {
 public:
  virtual ~Store() = default;
  // The script address in effect, or empty when the desktop uses none.
  virtual std::optional<std::string> Show(std::string* error) = 0;
  // Uses `url` as the automatic configuration script.
  virtual bool On(const std::string& url, std::string* error) = 0;
  // Removes the script address when it begins with `prefix`, and goes direct if the script
  // was in use; any other setting stays as it is.
  virtual bool Off(const std::string& prefix, std::string* error) = 0;
};

// The store of `desktop`; nothing (with the reason in `error`) where there is none.
std::unique_ptr<Store> StoreForDesktop(Desktop desktop, std::string* error);
std::unique_ptr<Store> NewGSettingsStore(std::string* error);
// The file is $XDG_CONFIG_HOME/kioslaverc (~/.config/kioslaverc by default).
std::unique_ptr<Store> NewKdeStore(std::string* error);
// The current user's Windows Internet settings.
std::unique_ptr<Store> NewWinInetStore(std::string* error);

// Not empty, and nothing but printable characters without white space.
bool IsPrintableUrl(std::string_view url);

}  // namespace pac
