/*
 * Turns a locale tag into the table that `lookup` reads. `SetLocale` checks the tag, records it as
 * current, then merges JSON files fetched through `localeReader` into a fresh local table and
 * swaps that in under the lock. A concurrent `lookup` therefore sees the old table or the new one,
 * not a half-filled mix. `UseOSLocale` only picks a tag and takes the same path.
 */
#include "app/i18n.hpp"

#include "base/json_record.hpp"
#include "base/log.hpp"
#include "platform/locale.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>

namespace mv::i18n {
namespace {

// Guards the table and the current locale, which other threads read while the web UI
// changes the language.
std::shared_mutex translationsLock;
StringMap translations;
std::string currentLocale_(defaultLocale);
std::string currentLanguage_(defaultLanguage);

// Two lower-case letters, then optionally "_" or "-" and two upper-case letters ("zh",
// "zh_CN", "en-US"). By hand: std::regex drew GCC 12's false -Wmaybe-uninitialized.
bool MatchesLocalePattern(std::string_view locale) {
  // Reads `at` and `at + 1` unchecked, so the length test has to come before any call: `letters(3,
  // ...)` needs index 4.
  auto letters = [&](std::size_t at, char lo, char hi) {
    return locale[at] >= lo && locale[at] <= hi && locale[at + 1] >= lo && locale[at + 1] <= hi;
  };
  if (locale.size() != 2 && locale.size() != 5) return false;
  if (!letters(0, 'a', 'z')) return false;
  return locale.size() == 2 || ((locale[2] == '_' || locale[2] == '-') && letters(3, 'A', 'Z'));
}

Result<StringMap> loadMapFromFile(std::string_view name) {
  std::string fileName = std::string(name) + ".json";
  auto bytes = localeReader(fileName);
  if (!bytes) return Fail(bytes.error().Wrap(Sprintf("Error read file %s: ", fileName)));
  auto table = DecodeJson<StringMap>(*bytes);
  if (!table) return Fail(table.error().Wrap(Sprintf("Error decode json file %s: ", fileName)));
  return table;
}

void mergeLocaleToMap(StringMap& table, std::string_view name) {
  auto loaded = loadMapFromFile(name);
  if (!loaded) {
    // A file that cannot be read or decoded adds nothing and is not fatal; `SetLocale` fails only
    // if the merged table ends up empty.
    Log("Locale %s not loaded: %s", name, loaded.error());
    return;
  }
  for (auto& [key, text] : *loaded) table.insert_or_assign(key, std::move(text));
}

}  // namespace

LocaleReader localeReader = makeReadFunc("locale");

LocaleReader makeReadFunc(std::string dir) {
  return [dir = std::move(dir)](const std::string& fileName) -> Result<std::string> {
    std::string path = dir + "/" + fileName;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      return Fail(ErrorKind::not_found,
                  Sprintf("Error open file %s: %s", path, std::string(std::strerror(errno))));
    }
    // An empty file sets failbit on `content` and not badbit on `in`, so it is returned as an
    // empty string.
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) {
      return Fail(ErrorKind::other,
                  Sprintf("Error read file %s: %s", path, std::string(std::strerror(errno))));
    }
    return std::move(content).str();
  };
}

std::string lookup(std::string_view key) {
  std::shared_lock guard(translationsLock);
  auto it = translations.find(std::string(key));
  // The text is copied while the lock is held, since a reference could dangle after the next swap.
  return it == translations.end() ? std::string() : it->second;
}

Result<void> SetLocale(std::string_view locale) {
  if (!MatchesLocalePattern(locale)) {
    return Fail(ErrorKind::other, Sprintf("Malformated locale string %s", locale));
  }
  std::string normalised(locale);
  std::replace(normalised.begin(), normalised.end(), '-', '_');
  // "zh_CN" gives "zh"; for "zh" `find` returns npos and `substr` keeps the whole string.
  std::string language = normalised.substr(0, normalised.find('_'));
  {
    // This block must end before the second `unique_lock` below, as the mutex is not recursive; it
    // also keeps readers unblocked during file reads.
    std::unique_lock guard(translationsLock);
    currentLocale_ = normalised;
    currentLanguage_ = language;
  }
  Log("Setting locale %v", locale);

  StringMap table;
  // "zh-CN" merges en, en_US, zh, zh_CN. Plain "en" merges en, en_US, en, en, so its texts win
  // over those of en_US.
  for (std::string_view name : {defaultLanguage, defaultLocale, std::string_view(language),
                                std::string_view(normalised)}) {
    mergeLocaleToMap(table, name);
  }
  if (table.empty()) return Fail(ErrorKind::not_found, "Not found any translations, locale not set");
  Log("Translations: %v", table);
  std::unique_lock guard(translationsLock);
  // `guard` is destroyed before `table`, so the old entries are freed after the lock is released.
  translations.swap(table);
  return {};
}

Result<std::string> DetectIETF() { return platform::DetectIETF(); }

Result<void> UseOSLocale() {
  auto detected = DetectIETF();
  std::string locale = detected && *detected != "C" ? *detected : std::string(defaultLocale);
  Log("Using OS locale of current user: %v", locale);
  return SetLocale(locale);
}

std::string currentLocale() {
  std::shared_lock guard(translationsLock);
  return currentLocale_;
}

std::string currentLanguage() {
  std::shared_lock guard(translationsLock);
  return currentLanguage_;
}

}  // namespace mv::i18n
