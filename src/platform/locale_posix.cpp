#include "platform/locale.hpp"

#include "base/printf.hpp"

#include <cstdlib>

namespace mv::platform {
namespace {

bool AllIn(std::string_view s, char lo, char hi) {
  for (char c : s) {
    if (c < lo || c > hi) return false;
  }
  return true;
}

std::string_view Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

Result<std::string> DetectIETFFrom(std::string_view lcAll, std::string_view lcMessages,
                                   std::string_view lang) {
  std::string_view value = !lcAll.empty() ? lcAll : !lcMessages.empty() ? lcMessages : lang;
  // language[_territory][.codeset][@modifier]
  std::string_view name = value.substr(0, value.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX") return std::string("C");
  std::string_view language = name.substr(0, name.find('_'));
  std::string_view country =
      language.size() < name.size() ? name.substr(language.size() + 1) : std::string_view();
  const bool hasCountry = language.size() < name.size();
  if (language.size() != 2 || !AllIn(language, 'a', 'z') ||
      (hasCountry && (country.size() != 2 || !AllIn(country, 'A', 'Z')))) {
    return Fail(ErrorKind::other,
                Sprintf("Could not detect Language:\nlocale %q has no language-country form",
                        value));
  }
  std::string tag(language);
  if (hasCountry) tag += "-" + std::string(country);
  return tag;
}

Result<std::string> DetectIETF() {
  return DetectIETFFrom(Env("LC_ALL"), Env("LC_MESSAGES"), Env("LANG"));
}

}  // namespace mv::platform
