#include "base/printf.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <source_location>
#include <string>
#include <unordered_map>
#include <vector>

namespace mv {
namespace {

using namespace std::chrono_literals;

struct Case {
  Case(std::string_view want, std::string got,
       std::source_location loc = std::source_location::current())
      : want(want), got(std::move(got)), line(loc.line()) {}
  std::string want;
  std::string got;
  unsigned line;
};

void ExpectAll(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << "case at line " << c.line;
}

struct Point {
  int x, y;
  std::string String() const { return Sprintf("(%d,%d)", x, y); }
};

enum class Mode { kThree = 3 };

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Sprintf, Strings) {
  ExpectAll({
      {"hello", Sprintf("%s", "hello")},
      {"a b|sv", Sprintf("%s|%v", std::string("a b"), std::string_view("sv"))},
      {"   ab|cd   |", Sprintf("%5s|%-5s|", "ab", "cd")},
      {"hé", Sprintf("%.2s", "héllo")},  // precision and width count runes, not bytes
      {"    é", Sprintf("%5s", "é")},
      {"000ab", Sprintf("%05s", "ab")},
      {"6869|FF", Sprintf("%x|%X", "hi", "\xff")},
      {"61 62 63|0x6162|0x61 0x62", Sprintf("% x|%#x|%# x", "abc", "ab", "ab")},
      {"61|    ", Sprintf("%.1x|%4x", "abc", "")},
      {"<nil>", Sprintf("%s", static_cast<const char*>(nullptr))},
  });
}

TEST(Sprintf, QuotedStringsUseGoEscapes) {
  ExpectAll({
      {R"("a\"b\\c\n\t\r")", Sprintf("%q", "a\"b\\c\n\t\r")},
      {R"("é日😀")", Sprintf("%q", "é日😀")},  // printable UTF-8 stays
      {R"("\u00e9")", Sprintf("%+q", "é")},
      {R"("\x00\x01\x7f")", Sprintf("%q", std::string("\0\x01\x7f", 3))},
      {R"("a\xffb\xe2\x82")", Sprintf("%q", "a\xff" "b\xe2\x82")},  // not UTF-8
      {R"("\u200b\u00a0\U000f0000")", Sprintf("%q", "\u200b\u00a0\U000F0000")},
      {"`ab`|\"a`b\"", Sprintf("%#q|%#q", "ab", "a`b")},
      {R"(  "x")", Sprintf("%5q", "x")},
  });
}

TEST(Sprintf, Integers) {
  ExpectAll({
      {"42 -7", Sprintf("%d %d", 42, -7)},
      {"-9223372036854775808", Sprintf("%d", std::numeric_limits<std::int64_t>::min())},
      {"18446744073709551615", Sprintf("%v", std::numeric_limits<std::uint64_t>::max())},
      {"-128 65535", Sprintf("%d %v", std::int8_t{-128}, std::uint16_t{65535})},
      {"ff FF -1f", Sprintf("%x %X %x", 255, 255, -31)},
      {"0xff 0XFF", Sprintf("%#x %#X", 255, 255)},
      {"101 10 010 0o10", Sprintf("%b %o %#o %O", 5, 8, 8, 8)},
      {"   42|42   |", Sprintf("%5d|%-5d|", 42, 42)},
      {"-0042 +5  5", Sprintf("%05d %+d % d", -42, 5, 5)},
      {"05:07", Sprintf("%02d:%02d", 5, 7)},
      {"007|   007|", Sprintf("%.3d|%6.3d|", 7, 7)},
      {"|   |3    |", Sprintf("%.0d|%3.0d|%-05d|", 0, 0, 3)},
      {"日 'x' '\\x01' '\\''", Sprintf("%c %q %q %q", 0x65E5, 'x', 1, '\'')},
      {"97", Sprintf("%v", 'a')},
      {"3 3", Sprintf("%d %v", Mode::kThree, Mode::kThree)},
  });
}

TEST(Sprintf, Bools) {
  ExpectAll({
      {"true false", Sprintf("%t %v", true, false)},
      {"  true|", Sprintf("%6t|", true)},
  });
}

TEST(Sprintf, Floats) {
  ExpectAll({
      {"3.14 1.500000 2", Sprintf("%.2f %f %.0f", 3.14159, 1.5, 2.5)},
      {"   3.142|1.00    |", Sprintf("%8.3f|%-8.2f|", 3.14159, 1.0)},
      {"+2.0 -003.142  1.0", Sprintf("%+.1f %08.3f % .1f", 2.0, -3.14159, 1.0)},
      // %v is the shortest text that reads back, with an exponent outside 1e-4 .. 1e6.
      {"1.5 1e+06 123456 1e-05 0.0001", Sprintf("%v %v %v %v %v", 1.5, 1e6, 123456.0, 1e-5, 1e-4)},
      {"0.30000000000000004 0.1 100 -0", Sprintf("%v %v %v %v", 0.1 + 0.2, 0.1f, 100.0, -0.0)},
      {"1e+21 1.234567e-07", Sprintf("%v %v", 1e21, 1.234567e-7)},
      {"1.234568e+05 1.500000E+00", Sprintf("%e %E", 123456.789, 1.5)},
      {"1.2345e-05 1.23e+03 1E-10 3.14", Sprintf("%g %.3g %G %.3v", 0.000012345, 1234.5678, 1e-10,
                                                 3.14159)},
      {"+Inf -Inf NaN", Sprintf("%v %v %f", kInf, -kInf, kNaN)},
      {"NaN +NaN  NaN", Sprintf("%+v %+f % f", kNaN, kNaN, kNaN)},
      {"  +Inf|", Sprintf("%06.1f|", kInf)},  // never zero padded
  });
}

// Widths count runes, as Go does; a display-width count would pad CJK text less.
TEST(Sprintf, WidthsOfMultiByteText) {
  ExpectAll({
      {"   日本|日本   |", Sprintf("%5s|%-5s|", "日本", "日本")},
      {R"(   "日"|"日"|)", Sprintf("%6q|%.1q|", "日", "日本")},
      {"日   |", Sprintf("%-4c|", 0x65E5)},
      {R"("\u65e5\u672c" "\U0001f600" '\u65e5' `é`)",
       Sprintf("%+q %+q %+q %#+q", "日本", "😀", 0x65E5, "é")},
  });
}

// Go puts the base prefix outside the zero fill ("%#06x" is eight runes), applies the sign
// flags to every base and writes negative numbers with a minus sign in every base.
TEST(Sprintf, IntegerLayoutFlags) {
  ExpectAll({
      {"-ff -8000000000000000 -0xff -101 -10 -1",
       Sprintf("%x %X %#x %b %o %x", -255, std::numeric_limits<std::int64_t>::min(), -255, -5, -8,
               std::int8_t{-1})},
      {"-00000ff|0x000001|   0x1|0x000001", Sprintf("%08x|%#06x|%#6x|%#.6x", -255, 1, 1, 1)},
      {"+5  ff +ff", Sprintf("%+d % x %+x", 5u, 255, 255)},
      {"ffffffffffffffff", Sprintf("%x", std::numeric_limits<std::uint64_t>::max())},
      {"-3   |+3   |5       |", Sprintf("%-5d|%-+5d|%0-8d|", -3, 3, 5)},
      {"+007|    -007|00000000000000000007", Sprintf("%+.3d|%08.3d|%.20d", 7, -7, 7)},
      {"0b101 0 0x0", Sprintf("%#b %#o %#x", 5, 0, 0)},
      {"-0o10 0o010 0o00000010   0o10|", Sprintf("%O %#O %08O %6O|", -8, 8, 8, 8)},
  });
}

TEST(Sprintf, FloatLayoutFlags) {
  ExpectAll({
      {"0003.142|3.142   |1.50  |", Sprintf("%08.3f|%-08.3f|%-06.2f|", 3.14159, 3.14159, 1.5)},
      // Negative zero keeps its sign in every form.
      {"-0.000000 -0.0 -00.0 -0.000000e+00 -0.0 -0",
       Sprintf("%f %+.1f %05.1f %e % .1f %g", -0.0, -0.0, -0.0, -0.0, -0.0, -0.0)},
      {"0.100000000000000005551115123126 0.10000000000000001", Sprintf("%.30f %.17g", 0.1, 0.1)},
      {"1." + std::string(1000, '0'), Sprintf("%.1000f", 1.0)},
      {" 1.235e+03|", Sprintf("%10.3e|", 1234.56)},
      // The shortest form takes the same flags as the others, but for '+', which %v drops.
      {"000001.5 -00001.5 1.5     |  1.5    1e+06|",
       Sprintf("%+08v %08v %-8v| % v %8v|", 1.5, -1.5, 1.5, 1.5, 1e6)},
      {"1E+21 1.6777216e+07 0.100", Sprintf("%G %v %.3f", 1e21, 16777216.0f, 0.1f)},
  });
}

// The prefix and separators are Go's; the zero flag fills the whole text, prefix included.
TEST(Sprintf, HexOfBytesWithFlags) {
  const std::vector<std::uint8_t> b{0xde, 0xad};
  ExpectAll({
      {"0xdead 0XDEAD 0xde 0xad", Sprintf("%#x %#X %# x", b, b, b)},
      {"|0000000x30|6162    |", Sprintf("%#x|%#010x|%-8x|", std::vector<std::uint8_t>{}, "0", "ab")},
  });
}

TEST(Sprintf, Errors) {
  const Error e = Error::Other("boom");
  ExpectAll({
      {"boom boom \"boom\"", Sprintf("%s %v %q", e, e, e)},
      {"      boom|626f6f6d", Sprintf("%10v|%x", e, e)},
      {"%!d(error=boom)", Sprintf("%d", e)},
  });
}

TEST(Sprintf, DurationsPrintLikeGo) {
  struct DurationCase {
    std::chrono::nanoseconds d;
    std::string_view want;
  };
  const DurationCase cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5µs"},
      {2us, "2µs"},
      {500ms, "500ms"},
      {1ms + 1ns, "1.000001ms"},
      {1500ms, "1.5s"},
      {61500ms, "1m1.5s"},
      {300s, "5m0s"},
      {3600s, "1h0m0s"},
      {90061s, "25h1m1s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
      {std::chrono::nanoseconds::max(), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DurationString(c.d), c.want) << c.d.count() << "ns";
    EXPECT_EQ(Sprintf("%v", c.d), c.want) << c.d.count() << "ns";
  }
  // Other units convert; the number verbs see Go's underlying count of nanoseconds.
  ExpectAll({
      {"5m0s 1.5s \"1s\"", Sprintf("%v %s %q", std::chrono::minutes(5), 1500ms, 1s)},
      {"   1m30s|", Sprintf("%8v|", 90s)},
      {"2000000000", Sprintf("%d", 2s)},
      {"%!t(time.Duration=1000000000)", Sprintf("%t", 1s)},
  });
}

TEST(Sprintf, RangesApplyTheVerbToEachElement) {
  ExpectAll({
      {"[1 2 3] []", Sprintf("%v %v", std::vector<int>{1, 2, 3}, std::vector<int>{})},
      {R"(["a" "b c"])", Sprintf("%q", std::vector<std::string>{"a", "b c"})},
      {"[a ff] [001 002]", Sprintf("%x %03d", std::vector<int>{10, 255}, std::vector<int>{1, 2})},
      {"[[1 2] [3]]", Sprintf("%v", std::vector<std::vector<int>>{{1, 2}, {3}})},
      {"[1s 2ms] [true false]",
       Sprintf("%v %v", std::vector<std::chrono::nanoseconds>{1s, 2ms},
               std::vector<bool>{true, false})},
      {"[(1,2) (3,4)]", Sprintf("%v", std::array<Point, 2>{{{1, 2}, {3, 4}}})},
      {"[%!d(string=a)]", Sprintf("%d", std::vector<std::string>{"a"})},
  });
}

TEST(Sprintf, ByteVectorsAreGoByteSlices) {
  const std::vector<std::uint8_t> b{0xde, 0xad};
  const std::vector<std::uint8_t> hi{'h', 'i'};
  ExpectAll({
      {"dead DEAD de ad", Sprintf("%x %X % x", b, b, b)},
      {"[222 173] [222 173]", Sprintf("%v %d", b, b)},
      {"hi \"hi\"", Sprintf("%s %q", hi, hi)},
      {"[10] [%!t(uint8=1)]",
       Sprintf("%o %t", std::vector<std::uint8_t>{8}, std::vector<std::uint8_t>{1})},
      {"0aff", Sprintf("%x", std::vector<std::byte>{std::byte{10}, std::byte{255}})},
  });
}

TEST(Sprintf, MapsPrintWithSortedKeys) {
  ExpectAll({
      {"map[a:1 b:2]", Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}})},
      {"map[a:2 m:3 z:1]",
       Sprintf("%v",
               std::unordered_map<std::string, std::string>{{"z", "1"}, {"a", "2"}, {"m", "3"}})},
      {"map[-1:z 9:y 10:x]",
       Sprintf("%v", std::unordered_map<int, std::string>{{10, "x"}, {9, "y"}, {-1, "z"}})},
      {R"(map["k":"v"])", Sprintf("%q", std::map<std::string, std::string>{{"k", "v"}})},
      {"map[] map[a:[1 2]]", Sprintf("%v %v", std::map<std::string, int>{},
                                     std::map<std::string, std::vector<int>>{{"a", {1, 2}}})},
  });
}

TEST(Sprintf, StringersUseTheirText) {
  const Point p{1, 2};
  ExpectAll({
      {"(1,2) (1,2) \"(1,2)\"", Sprintf("%s %v %q", p, p, p)},
      {"(1,2)  |", Sprintf("%-7v|", p)},
  });
  const std::string bad = Sprintf("%d", p);
  EXPECT_TRUE(bad.starts_with("%!d(") && bad.ends_with("Point=(1,2))")) << bad;
}

TEST(Sprintf, TypeNamesFollowGo) {
  ExpectAll({
      {"int int64 uint8 bool", Sprintf("%T %T %T %T", 1, std::int64_t{1}, std::uint8_t{1}, true)},
      {"string string string", Sprintf("%T %T %T", "a", std::string("b"), std::string_view("c"))},
      {"float64 float32 error time.Duration", Sprintf("%T %T %T %T", 1.0, 1.0f, Error{}, 1s)},
      {"[]string []uint8 map[string]int",
       Sprintf("%T %T %T", std::vector<std::string>{}, std::vector<std::uint8_t>{},
               std::map<std::string, int>{})},
  });
}

TEST(Sprintf, WrongVerbsAndArgumentCountsAreReportedInline) {
  ExpectAll({
      {"%!d(bool=true)", Sprintf("%d", true)},
      {"%!t(string=x)", Sprintf("%t", "x")},
      {"%!s(bool=true)", Sprintf("%s", true)},
      {"%!d(float64=1.5) %!s(float32=2.5)", Sprintf("%d %s", 1.5, 2.5f)},
      {"%!z(int=5)", Sprintf("%z", 5)},
      {"%!ä(int=1)", Sprintf("%ä", 1)},
      {"%!d(MISSING)", Sprintf("%d")},
      {"a %!s(MISSING)", Sprintf("%s %s", "a")},
      {"a%!(EXTRA string=foo)", Sprintf("%s", "a", "foo")},
      {"x%!(EXTRA int=1, string=y)", Sprintf("x", 1, "y")},
      {"50% %", Sprintf("%d%% %5%", 50)},
  });
}

TEST(Sprintf, ExplicitIndexesAndStarArguments) {
  ExpectAll({
      {"b a", Sprintf("%[2]s %[1]s", "a", "b")},  // translations may reorder
      {"a b", Sprintf("%[1]s %s", "a", "b")},
      {"255 ff", Sprintf("%[1]d %[1]x", 255)},
      {"%!d(BADINDEX) %!d(BADINDEX) %!d(BADINDEX)", Sprintf("%[3]d %[0]d %[x]d", 1)},
      {"   42|7  |7  |", Sprintf("%*d|%-*d|%*d|", 5, 42, 3, 7, -3, 7)},
      {"%!(BADWIDTH)5", Sprintf("%*d", "x", 5)},
      {"3.14 %!(BADPREC)5", Sprintf("%.*f %.*d", 2, 3.14159, "x", 5)},
      {"%!d(MISSING)", Sprintf("%*d", 5)},
  });
}

TEST(Sprintf, MalformedFormatsNeverFail) {
  ExpectAll({
      {"%!(NOVERB)", Sprintf("%")},
      {"100%!(NOVERB)", Sprintf("100%")},
      {"%!!(MISSING)", Sprintf("%!")},
      {"%!.(MISSING)", Sprintf("%.")},
      {"%!(NOVERB)", Sprintf("%-")},
      {"%!(NOVERB)", Sprintf("%#")},
      {"%!(NOVERB)", Sprintf("%.2")},
      {"%!(NOVERB)", Sprintf("%[")},
      {"%!(NOVERB)", Sprintf("%[1")},
      {"%!(NOVERB)", Sprintf("%[1]", 1)},
      {"%!(NOVERB)%!(EXTRA int=1)", Sprintf("%99999999d", 1)},  // absurd width
      {"%!\xEF\xBF\xBD(MISSING)", Sprintf("%\xff")},
      {"a\xff", Sprintf("%s\xff", "a")},
  });
}

// Every format of up to four characters from the pieces of the format syntax: none may
// fail or lose the text before its first '%' (run under the sanitizers to catch overreads).
TEST(Sprintf, ExhaustiveShortFormats) {
  const std::string_view alphabet = "%!.-+#[]*120dsvxq \xc3";
  std::string format;
  auto check = [&] {
    const std::string_view literal = std::string_view(format).substr(0, format.find('%'));
    for (const std::string& out :
         {Sprintf(format), Sprintf(format, 3, "é"), Sprintf(format, -1, std::vector<int>{1})}) {
      ASSERT_TRUE(out.starts_with(literal)) << format;
    }
  };
  for (char a : alphabet) {
    for (char b : alphabet) {
      for (char c : alphabet) {
        for (char d : alphabet) {
          format = {a, b, c, d};
          check();
        }
        format = {a, b, c};
        check();
      }
    }
  }
}

}  // namespace
}  // namespace mv
