// The user's locale from the environment, and the home directory.
#include "platform/locale.hpp"
#include "platform/os_arch.hpp"
#include "platform/user_home.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// The three values are passed in directly, so no row touches the real environment. An encoding
// after "." and a modifier after "@" are dropped and "_" becomes "-": "sr_RS.UTF-8@latin" gives
// "sr-RS". Letter case matters, as "EN_us" is an error.
TEST(DetectIETF, FromTheEnvironmentValues) {
  struct Case {
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    const char* tag;  // nullptr: an error
  } cases[] = {
      {"", "", "zh_CN.UTF-8", "zh-CN"},
      {"", "", "en_US", "en-US"},
      {"", "", "de", "de"},
      {"", "", "de_DE@euro", "de-DE"},
      {"", "", "sr_RS.UTF-8@latin", "sr-RS"},
      {"", "", "C", "C"},
      {"", "", "C.UTF-8", "C"},
      {"", "", "POSIX", "C"},
      {"", "", "", "C"},
      {"fr_FR.UTF-8", "de_DE", "en_US", "fr-FR"},  // LC_ALL first
      {"", "de_DE", "en_US", "de-DE"},             // then LC_MESSAGES
      {"", "", "ast_ES.UTF-8", nullptr},           // three-letter language
      {"", "", "zh_Hans_CN", nullptr},
      {"", "", "EN_us", nullptr},
      {"", "", "en_", nullptr},
      {"", "", "en_USA", nullptr},
  };
  for (auto tc : cases) {
    auto tag = mv::platform::DetectIETFFrom(tc.lcAll, tc.lcMessages, tc.lang);
    if (tc.tag == nullptr) {
      // Dereferencing tag is fine here, since the message is evaluated on failure, when tag does
      // hold a value.
      ASSERT_FALSE(tag.has_value()) << tc.lang << " gave " << *tag;
      EXPECT_TRUE(tag.error().message.starts_with("Could not detect Language:\n")) << tag.error().message;
    } else {
      ASSERT_TRUE(tag.has_value()) << tc.lang << ": " << tag.error().message;
      EXPECT_EQ(*tag, tc.tag) << tc.lcAll << "|" << tc.lcMessages << "|" << tc.lang;
    }
  }
}

TEST(UserHomeDir, HomeVariableFirstThenTheUserDatabase) {
  const char* old = std::getenv("HOME");
  // The value is copied because later setenv and unsetenv calls may invalidate the pointer; after
  // this, old just tells whether HOME was set.
  std::string saved = old ? old : "";
  setenv("HOME", "/some/where", 1);
  EXPECT_EQ(mv::platform::UserHomeDir(), "/some/where");
  unsetenv("HOME");
  auto fromDb = mv::platform::UserHomeDir();
  ASSERT_TRUE(fromDb.has_value()) << fromDb.error().message;
  // The directory depends on the account running the test, so no exact path is expected.
  EXPECT_FALSE(fromDb->empty());
  if (old) setenv("HOME", saved.c_str(), 1);
}

TEST(OSArch, GoSpelling) {
#if defined(__linux__) && defined(__x86_64__)
  // Go calls the x86_64 architecture amd64.
  EXPECT_EQ(std::string(mv::platform::OSName()) + "_" + std::string(mv::platform::ArchName()), "linux_amd64");
#else
  GTEST_SKIP();
#endif
}

}  // namespace
