#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mv {
namespace {

std::string Text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

TEST(Base64, EncodesInEveryForm) {
  struct Case {
    std::string in, std, rawStd, url, rawUrl;
  };
  const std::vector<Case> cases = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg", "Zm9vYg==", "Zm9vYg"},
      {"\xfb\xff\xbf", "+/+/", "+/+/", "-_-_", "-_-_"},
      {std::string("\0\x10\x83", 3), "ABCD", "ABCD", "ABCD", "ABCD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kBase64Std.Encode(c.in), c.std);
    EXPECT_EQ(kBase64RawStd.Encode(c.in), c.rawStd);
    EXPECT_EQ(kBase64Url.Encode(c.in), c.url);
    EXPECT_EQ(kBase64RawUrl.Encode(c.in), c.rawUrl);
    auto back = kBase64Url.Decode(c.url);
    ASSERT_TRUE(back) << c.url;
    EXPECT_EQ(Text(*back), c.in);
    back = kBase64RawStd.Decode(c.rawStd);
    ASSERT_TRUE(back) << c.rawStd;
    EXPECT_EQ(Text(*back), c.in);
  }
}

// Bad input keeps the bytes of the groups before it, so a key with a bad character comes
// out short instead of being silently taken as a whole.
TEST(Base64, DecodeKeepsTheGroupsBeforeBadInput) {
  struct Case {
    const Base64* enc;
    std::string in;
    std::string bytes;
    int badAt;  // -1: no error
  };
  const std::vector<Case> cases = {
      {&kBase64Url, "Zm9vYmFy", "foobar", -1},
      {&kBase64Url, "Zm9v\r\nYmFy\n", "foobar", -1},
      {&kBase64Url, "Zm9vYm+y", "foo", 6},       // standard character in the URL alphabet
      {&kBase64Std, "Zm9vYm-y", "foo", 6},       // and the other way round
      {&kBase64Url, "Zm9vYm!yZm9v", "foo", 6},
      {&kBase64Url, "Zm9vYg", "foo", 4},         // padding required
      {&kBase64RawUrl, "Zm9vYg", "foob", -1},
      {&kBase64RawUrl, "Zm9vYg==", "foo", 6},    // no padding allowed
      {&kBase64Url, "Zm9vY", "foo", 4},          // a single character cannot be a group
      {&kBase64RawUrl, "Zm9vY", "foo", 4},
      {&kBase64Url, "Zg==Zm9v", "f", 4},         // data after the padding
      {&kBase64Url, "Zg=x", "", 2},
      {&kBase64Url, "Zg=", "", 3},
      {&kBase64Url, "Z===", "", 1},
      {&kBase64Url, "=Zm9", "", 0},
  };
  for (const auto& c : cases) {
    auto got = c.enc->DecodePartial(c.in);
    EXPECT_EQ(Text(got.bytes), c.bytes) << c.in;
    if (c.badAt < 0) {
      EXPECT_FALSE(got.err) << c.in << ": " << got.err->message;
      EXPECT_TRUE(c.enc->Decode(c.in)) << c.in;
    } else {
      ASSERT_TRUE(got.err) << c.in;
      EXPECT_EQ(got.err->message, "illegal base64 data at input byte " + std::to_string(c.badAt))
          << c.in;
      EXPECT_FALSE(c.enc->Decode(c.in)) << c.in;
    }
  }
}

}  // namespace
}  // namespace mv
