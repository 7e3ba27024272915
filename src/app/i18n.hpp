// Localisation: one process-wide translation table, built from the locale files of English,
// "en_US", the chosen language and the chosen locale (later ones override earlier ones), and
// looked up by key from any thread.
#pragma once

#include "base/error.hpp"
#include "base/printf.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace mv::i18n {

inline constexpr std::string_view defaultLanguage = "en";
inline constexpr std::string_view defaultLocale = "en_US";

// Fetches a locale file ("en_US.json") by name.
using LocaleReader = std::function<Result<std::string>(const std::string& fileName)>;

// How locale files are fetched; at first from the directory "locale" of the working
// directory. Replace it only before the first SetLocale (start-up does, with the archive).
extern LocaleReader localeReader;

// A reader of the files in directory `dir`.
LocaleReader makeReadFunc(std::string dir);

// The text stored under `key`, empty for an unknown key.
std::string lookup(std::string_view key);

// The translation of `key`; with arguments, the text formatted printf-style with them. An
// unknown key gives the empty text either way.
template <class... Args>
std::string T(std::string_view key, const Args&... args) {
  std::string text = lookup(key);
  if constexpr (sizeof...(Args) == 0) {
    return text;
  } else {
    if (text.empty()) return text;
    return Sprintf(text, args...);
  }
}

// Builds the table for `locale` ("zh_CN", "zh-CN" or "zh") and installs it. A locale of
// another form is refused and changes nothing; when no file at all can be read the table
// stays as it was, but the current locale is the new one.
Result<void> SetLocale(std::string_view locale);

// SetLocale with the operating system's locale, or "en_US" when it cannot be told or is the
// C locale.
Result<void> UseOSLocale();

// The operating system's locale as a tag ("en-US"), or "C".
Result<std::string> DetectIETF();

// The last accepted locale in the form with "_", and its language part.
std::string currentLocale();
std::string currentLanguage();

}  // namespace mv::i18n
