// Localisation: merge order, accepted locale forms, formatting, log lines, the OS locale
// fallback, and the shipped locale files.
#include "app/i18n.hpp"
#include "base/log.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include "test_paths.hpp"
#include "support/posix_regex.hpp"

namespace {

namespace fs = std::filesystem;
namespace i18n = mv::i18n;

// The fixture's reader and the LocaleFiles tests both read this directory, so a change to a
// shipped text can fail either group.
const fs::path kLocaleDir = fs::path(MV_SOURCE_DIR) / "resources" / "locale";

// Puts back the reader and the English table after each test.
class I18n : public ::testing::Test {
 protected:
  void SetUp() override { i18n::localeReader = i18n::makeReadFunc(kLocaleDir.string()); }
  // The order matters because SetLocale reads through localeReader. A test may have left a map
  // reader in place, so the shipped files come back first, then the English table is loaded from
  // them, and only then is the reader pointed at "locale".
  void TearDown() override {
    mv::LogCapture quiet;
    i18n::localeReader = i18n::makeReadFunc(kLocaleDir.string());
    ASSERT_TRUE(i18n::SetLocale("en_US"));
    i18n::localeReader = i18n::makeReadFunc("locale");
  }

  // The returned reader holds its own copy of the map, so it stays valid after the argument is
  // gone. A name not in the map gives NotFound, which stands in for an absent file.
  static i18n::LocaleReader FromMap(std::map<std::string, std::string> files) {
    return [files](const std::string& name) -> mv::Result<std::string> {
      auto it = files.find(name);
      if (it == files.end()) return mv::Fail(mv::Error::NotFound());
      return it->second;
    };
  }

  // Counts lines, not occurrences: a line that holds the text twice adds one.
  static int CountContaining(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(text) != std::string::npos;
    }));
  }
};

TEST_F(I18n, ChineseWithTheShippedFiles) {
  mv::LogCapture log;
  ASSERT_TRUE(i18n::SetLocale("zh-CN"));
  EXPECT_EQ(i18n::currentLocale(), "zh_CN");
  EXPECT_EQ(i18n::currentLanguage(), "zh");
  EXPECT_EQ(i18n::T("I_TRAY_QUIT"), "退出");
  EXPECT_EQ(i18n::T("I_LANG_EN_US"), "English");
  auto lines = log.lines();
  // The log shows the tag as the caller wrote it, with a hyphen, while currentLocale() gives the
  // underscore form.
  EXPECT_EQ(lines.front(), "Setting locale zh-CN");
  // Only the region files en_US.json and zh_CN.json load here. The plain language files are tried
  // too, and each failure is logged without failing the call.
  EXPECT_EQ(CountContaining(lines, "Locale en not loaded: Error read file en.json: Error open file "), 1);
  EXPECT_EQ(CountContaining(lines, "Locale zh not loaded: Error read file zh.json: "), 1);
  EXPECT_EQ(CountContaining(lines, "Translations: map["), 1);
}

TEST_F(I18n, AnotherLanguageFallsBackToEnglish) {
  mv::LogCapture log;
  ASSERT_TRUE(i18n::SetLocale("fr"));
  EXPECT_EQ(i18n::currentLocale(), "fr");
  EXPECT_EQ(i18n::currentLanguage(), "fr");
  EXPECT_EQ(i18n::T("I_TRAY_QUIT"), "Quit");
  auto lines = log.lines();
  EXPECT_EQ(CountContaining(lines, "Locale en not loaded"), 1);
  // With no region, language and locale are both "fr", so the same missing file is tried and
  // reported twice.
  EXPECT_EQ(CountContaining(lines, "Locale fr not loaded"), 2);
}

TEST_F(I18n, MalformedLocalesChangeNothing) {
  ASSERT_TRUE(i18n::SetLocale("zh_CN"));
  // Covers wrong case, three letters, a script part, a lower-case or overlong region, an empty
  // string, an encoding suffix and a separator with nothing after it.
  for (const char* bad : {"EN", "eng", "zh-Hans-CN", "zh_cn", "zh_CHN", "", "en_US.UTF-8", "C", "en_"}) {
    mv::LogCapture log;
    auto r = i18n::SetLocale(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message, std::string("Malformated locale string ") + bad);
    // Not even the "Setting locale" line appears, so the form is checked before anything is logged
    // or changed.
    EXPECT_TRUE(log.lines().empty()) << bad;
    EXPECT_EQ(i18n::currentLocale(), "zh_CN");
    EXPECT_EQ(i18n::T("I_TRAY_QUIT"), "退出");
  }
}

TEST_F(I18n, LaterFilesOverrideEarlierOnesAndBadFilesAreSkipped) {
  // Each key shows how far the merge got. A is only in en.json and B stops at en_US.json, while C
  // would end as "pt" and D as "pt_BR" if the last two files loaded.
  i18n::localeReader = FromMap({
      {"en.json", R"({"A":"en","B":"en","C":"en","D":"en"})"},
      {"en_US.json", R"({"B":"en_US","C":"en_US","D":"en_US"})"},
      {"pt.json", R"({"C":"pt","D":"pt","E":7})"},
      {"pt_BR.json", R"({"D":"pt_BR"} and more)"},
  });
  mv::LogCapture log;
  ASSERT_TRUE(i18n::SetLocale("pt_BR"));
  EXPECT_EQ(i18n::T("A"), "en");
  EXPECT_EQ(i18n::T("B"), "en_US");
  // pt.json holds a member that is no text, pt_BR.json is not one JSON value: both skipped.
  EXPECT_EQ(i18n::T("C"), "en_US");
  EXPECT_EQ(i18n::T("D"), "en_US");
  // The space after "pt" keeps this from also matching the line for pt_BR.
  EXPECT_EQ(CountContaining(log.lines(), "Locale pt not loaded: Error decode json file pt.json: "), 1);
  EXPECT_EQ(CountContaining(log.lines(), "Locale pt_BR not loaded: Error decode json file pt_BR.json: "), 1);

  // en_US.json and de_AT.json are absent here, yet the call succeeds: one loaded file is enough.
  i18n::localeReader = FromMap({{"en.json", R"({"A":"en"})"}, {"de.json", R"({"A":"de"})"}});
  ASSERT_TRUE(i18n::SetLocale("de-AT"));
  EXPECT_EQ(i18n::T("A"), "de");
  EXPECT_EQ(i18n::T("B"), "");  // tables are replaced whole
}

TEST_F(I18n, NoFilesKeepsTheOldTableButTakesTheLocale) {
  ASSERT_TRUE(i18n::SetLocale("en_US"));
  i18n::localeReader = FromMap({});
  mv::LogCapture log;
  auto r = i18n::SetLocale("ja_JP");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Not found any translations, locale not set");
  // The four tries are en, en_US, ja and ja_JP.
  EXPECT_EQ(CountContaining(log.lines(), " not loaded: "), 4);
  EXPECT_EQ(i18n::T("I_TRAY_QUIT"), "Quit");
  // Unlike a malformed tag, a well-formed one is taken over even though the call returns an error.
  // Callers can't read a failure as "locale unchanged".
  EXPECT_EQ(i18n::currentLocale(), "ja_JP");
  EXPECT_EQ(i18n::currentLanguage(), "ja");
}

TEST_F(I18n, Formatting) {
  ASSERT_TRUE(i18n::SetLocale("en_US"));
  // Without arguments the text comes back raw, placeholder included.
  EXPECT_EQ(i18n::T("I_CREDIT_FORMAT"), "%d days");
  EXPECT_EQ(i18n::T("I_CREDIT_FORMAT", 3), "3 days");
  EXPECT_EQ(i18n::T("I_LABEL_PURCHASE_OPTION_FORMAT", "9.99", "USD", "30"),
            "<strong>9.99</strong> USD | <strong>30</strong> days");
  // An unknown key gives an empty text rather than the key itself, with or without arguments.
  EXPECT_EQ(i18n::T("NO_SUCH_KEY"), "");
  EXPECT_EQ(i18n::T("NO_SUCH_KEY", 3), "");
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::map<std::string, std::string> vars) {
    for (auto& [k, v] : vars) {
      const char* old = std::getenv(k.c_str());
      // The old value is copied before setenv, which may invalidate the pointer from getenv.
      // nullopt records "was not set", which differs from set but empty.
      saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      setenv(k.c_str(), v.c_str(), 1);
    }
  }
  // A variable that did not exist before is removed again, since setting it to "" would leave it
  // defined for later tests.
  ~ScopedEnv() {
    for (auto& [k, v] : saved_) {
      if (v) setenv(k.c_str(), v->c_str(), 1);
      else unsetenv(k.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(I18n, UseOSLocale) {
  struct Case {
    const char* lang;
    const char* locale;  // nullptr: refused
  } cases[] = {
      {"zh_CN.UTF-8", "zh_CN"},
      {"C", "en_US"},
      {"POSIX", "en_US"},
      {"C.UTF-8", "en_US"},
      {"de", "de"},
      {"ast_ES.UTF-8", "en_US"},  // no tag of the accepted form: the default locale
  };
  for (auto tc : cases) {
    // LC_ALL and LC_MESSAGES take precedence over LANG, so they are emptied to keep the machine's
    // own settings from deciding the result.
    ScopedEnv env({{"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", tc.lang}});
    mv::LogCapture log;
    ASSERT_TRUE(i18n::UseOSLocale()) << tc.lang;
    EXPECT_EQ(i18n::currentLocale(), tc.locale) << tc.lang;
    // A region tag taken from the environment is logged with a hyphen, but the default en_US keeps
    // its underscore.
    EXPECT_EQ(log.lines().front(), std::string("Using OS locale of current user: ") +
                                       (std::string(tc.locale) == "zh_CN" ? "zh-CN" : tc.locale));
  }
}

// Both shipped files: the same keys in the same order, every value a text, and each Chinese
// text with the same placeholders as the English one.
TEST(LocaleFiles, SameKeysSameOrderSamePlaceholders) {
  auto load = [](const char* name) {
    std::ifstream in(kLocaleDir / name);
    return nlohmann::ordered_json::parse(in);
  };
  const auto en = load("en_US.json");
  const auto zh = load("zh_CN.json");
  ASSERT_TRUE(en.is_object());
  ASSERT_EQ(en.size(), 108u);
  ASSERT_EQ(zh.size(), en.size());
  auto placeholders = [&](const std::string& s) {
    std::vector<std::string> out;
    for (const auto& m : mv::test::ReSearchAll(s, "%[a-zA-Z]")) out.push_back(m[0]);
    return out;
  };
  auto e = en.begin();
  auto z = zh.begin();
  for (; e != en.end(); ++e, ++z) {
    ASSERT_EQ(e.key(), z.key());
    ASSERT_TRUE(e->is_string() && z->is_string()) << e.key();
    EXPECT_FALSE(z->get<std::string>().empty()) << e.key();
    if (e.key() == "I_DATE_FORMAT") continue;  // a date layout, checked below
    EXPECT_EQ(placeholders(e->get<std::string>()), placeholders(z->get<std::string>())) << e.key();
  }
  EXPECT_EQ(zh["I_LANG_EN_US"], en["I_LANG_EN_US"]);
  EXPECT_EQ(zh["I_LANG_ZH_CN"], en["I_LANG_ZH_CN"]);
}

// The date layouts print the fields as the pages show them (strftime notation).
TEST(LocaleFiles, DateFormats) {
  // tm counts years from 1900 and months from 0, so tm_mon = 2 is March. The single-digit fields
  // show that the layouts pad with zeros.
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 8;
  t.tm_sec = 9;
  auto layout = [](const char* file) {
    std::ifstream in(kLocaleDir / file);
    return nlohmann::json::parse(in)["I_DATE_FORMAT"].get<std::string>();
  };
  // The Chinese result is the longer one: 14 digits, six characters of three UTF-8 bytes and " - "
  // make 35 bytes, well within the buffer.
  char buf[128];
  std::strftime(buf, sizeof buf, layout("en_US.json").c_str(), &t);
  EXPECT_STREQ(buf, "2024-03-05 07:08:09");
  std::strftime(buf, sizeof buf, layout("zh_CN.json").c_str(), &t);
  EXPECT_STREQ(buf, "2024年03月05日 - 07时08分09秒");
}

}  // namespace
