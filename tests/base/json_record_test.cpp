/*
 * Pins down the JSON codec for records, scalars and string maps: the exact text it writes, the
 * input it accepts and the wording of its errors. Small local structs are registered through
 * macros that list their fields, and the tests encode them, decode them or do both and compare
 * whole values. Strict decoding rejects anything after the value, while the first-value functions
 * stop at its end and leave the rest alone. The string map variant also hands back the usable
 * members of an object when it reports an error.
 */
#include "base/json_record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mv {
namespace {

struct Inner {
  std::string Name;
  std::int64_t N = 0;
  bool operator==(const Inner&) const = default;
};
// The field names given here become the JSON keys, and their order is the order of the output.
MV_JSON_RECORD(Inner, Name, N)

struct Wide {
  std::string S;
  bool B = false;
  // The 8-bit integers are character types in C++, so the codec has to treat them as numbers
  // explicitly.
  std::int8_t I8 = 0;
  std::uint8_t U8 = 0;
  std::int16_t I16 = 0;
  std::uint16_t U16 = 0;
  int I = 0;
  unsigned U32 = 0;
  std::int64_t I64 = 0;
  std::uint64_t U64 = 0;
  double D = 0;
  Inner Rec;
  std::vector<Inner> List;
  // An optional list tells unset (null) from empty ([]); the plain List above has no unset state
  // and encodes as [] when empty.
  std::optional<std::vector<std::string>> Opt;
  std::map<std::string, int> Price;
  std::optional<std::map<std::string, std::string>> Tags;
  bool operator==(const Wide&) const = default;
};
MV_JSON_RECORD(Wide, S, B, I8, U8, I16, U16, I, U32, I64, U64, D, Rec, List, Opt, Price, Tags)

// Two fields whose names differ only in case: an exact key must win over a folded one.
struct Twins {
  std::string Name;
  std::string NAME;
};
MV_JSON_RECORD(Twins, Name, NAME)

struct Keyed {
  std::string DeviceId;
  int Count = 0;
  std::vector<std::string> Flags;
};
// Each field is paired with its JSON key, which replaces the field name in both encoding and
// decoding.
MV_JSON_RECORD_KEYS(Keyed, (DeviceId, "device_id"), (Count, "count"), (Flags, "flags"))

constexpr char kWideDefault[] =
    R"({"S":"","B":false,"I8":0,"U8":0,"I16":0,"U16":0,"I":0,"U32":0,"I64":0,"U64":0,"D":0,)"
    R"("Rec":{"Name":"","N":0},"List":[],"Opt":null,"Price":{},"Tags":null})";

TEST(JsonEncode, StringsAreEscapedForHtmlAndKeptValidUtf8) {
  struct Case {
    std::string in, want;
  };
  // Invalid UTF-8 costs one U+FFFD per bad byte, so the three-byte surrogate gives three. The
  // string with an embedded NUL needs its explicit length of 6, or it would end after "a". The
  // literal "a\xff" "b" is split because a hex escape would otherwise swallow the b as a further
  // digit.
  const Case cases[] = {
      {"plain text", R"("plain text")"},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("a\0b\x01\x1f\x7f", 6), "\"a\\u0000b\\u0001\\u001f\x7f\""},
      {"h\xc3\xa9llo \xe4\xb8\xad \xf0\x9f\x98\x80", "\"h\xc3\xa9llo \xe4\xb8\xad \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                    // a real U+FFFD stays as it is
      {"a\xff" "b", R"("a\ufffdb")"},                          // stray byte
      {"a\xc3", R"("a\ufffd")"},                               // cut-off sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                        // overlong '/'
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},              // UTF-16 surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},    // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeJson(c.in), c.want) << c.in;
}

TEST(JsonEncode, NumbersTakeTheShortestForm) {
  struct Case {
    double in;
    const char* want;
  };
  // The values sit on both sides of the switch to exponent form: 1e-6 is still written out while
  // 1e-7 is not, and 1e20 is written out while 1e21 is not. NaN has no JSON literal, so it becomes
  // null.
  const Case cases[] = {
      {0, "0"},           {-0.0, "-0"},         {3, "3"},
      {1.5, "1.5"},       {0.1, "0.1"},         {-2.25, "-2.25"},
      {1e-6, "0.000001"}, {1e-7, "1e-7"},       {1.5e-10, "1.5e-10"},
      {1e20, "100000000000000000000"},          {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},                    {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeJson(c.in), c.want) << c.in;
  // Both limits need more digits than a double holds exactly, so integers must not be formatted
  // through one.
  EXPECT_EQ(EncodeJson(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(EncodeJson(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(EncodeJson(std::int8_t{-5}), "-5");
}

TEST(JsonEncode, RecordsKeepDeclarationOrderAndTellUnsetFromEmpty) {
  Wide w;
  EXPECT_EQ(EncodeJson(w), kWideDefault);

  // From here on both optionals are set but empty, so they must appear as [] and {} instead of
  // null.
  w.Opt.emplace();
  w.Tags.emplace();
  // Map keys come out in byte order, not in the order given here: "Eur" precedes "cny" because
  // capitals sort before small letters.
  w.Price = {{"usd", 500}, {"cny", 3000}, {"Eur", 1}};
  w.List = {{"a", 1}, {"b<", -2}};
  const auto text = EncodeJson(w);
  EXPECT_NE(text.find(R"("List":[{"Name":"a","N":1},{"Name":"b\u003c","N":-2}])"),
            std::string::npos)
      << text;
  // The text searched for includes the record's closing brace, which also proves that Tags is
  // written last.
  EXPECT_NE(text.find(R"("Opt":[],"Price":{"Eur":1,"cny":3000,"usd":500},"Tags":{}})"),
            std::string::npos)
      << text;
}

TEST(JsonEncode, ExplicitKeysReplaceFieldNames) {
  EXPECT_EQ(EncodeJson(Keyed{"d1", 2, {}}), R"({"device_id":"d1","count":2,"flags":[]})");
}

TEST(JsonDecode, RoundTripKeepsEveryValue) {
  Wide w;
  // Mixes characters that are escaped on output (quote, backslash, newline, <, U+2028) with a
  // four-byte one that is written as it is.
  w.S = "x<\"\\\n\xe2\x80\xa8\xf0\x9f\x98\x80";
  w.B = true;
  w.I8 = std::numeric_limits<std::int8_t>::min();
  w.U8 = 255;
  w.I16 = -32768;
  w.U16 = 65535;
  w.I = std::numeric_limits<int>::min();
  w.U32 = std::numeric_limits<unsigned>::max();
  w.I64 = std::numeric_limits<std::int64_t>::min();
  w.U64 = std::numeric_limits<std::uint64_t>::max();
  // 0.1 has no exact binary form, so the comparison below holds only if the text written parses
  // back to the very same double.
  w.D = 0.1;
  w.Rec = {"in", 42};
  w.List = {{"a", 1}, {"", 0}};
  w.Opt = std::vector<std::string>{"p", ""};
  w.Price = {{"usd", 999}};
  w.Tags = std::map<std::string, std::string>{{"k", "v"}};
  auto back = DecodeJson<Wide>(EncodeJson(w));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, w);

  w.Opt.emplace();  // set but empty survives as such
  back = DecodeJson<Wide>(EncodeJson(w));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Opt, std::optional<std::vector<std::string>>(std::vector<std::string>{}));
}

TEST(JsonDecode, KeysMatchWithoutRegardToCaseAndUnknownOnesAreIgnored) {
  auto w = DecodeJson<Wide>(
      R"({"s":"low","b":true,"i64":7,"REC":{"nAmE":"n"},"list":[{"n":3}],"extra":{"deep":[1,2]},)"
      R"("price":{"USD":1}})");
  ASSERT_TRUE(w) << w.error().message;
  EXPECT_EQ(w->S, "low");
  EXPECT_TRUE(w->B);
  EXPECT_EQ(w->I64, 7);
  // The nested object names only one field; the other keeps its default of 0.
  EXPECT_EQ(w->Rec, (Inner{"n", 0}));
  EXPECT_EQ(w->List, (std::vector<Inner>{{"", 3}}));
  EXPECT_EQ(w->Price, (std::map<std::string, int>{{"USD", 1}}));  // map keys are data
  EXPECT_FALSE(w->Opt);                                            // missing: left unset

  auto t = DecodeJson<Twins>(R"({"NAME":"upper","name":"folded"})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Name, "folded");  // the first field that folds equal
  EXPECT_EQ(t->NAME, "upper");   // exact match preferred

  // Explicit keys are matched without regard to case too, so "Device_ID" finds "device_id".
  auto k = DecodeJson<Keyed>(R"({"Device_ID":"d","COUNT":3,"flags":["a"]})");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->DeviceId, "d");
  EXPECT_EQ(k->Count, 3);
  EXPECT_EQ(k->Flags, std::vector<std::string>{"a"});
  // Folding case does not bridge the underscore: "DeviceId" is an unknown key here and is ignored,
  // so the field stays empty.
  EXPECT_EQ(DecodeJson<Keyed>(R"({"DeviceId":"d"})")->DeviceId, "");  // only the explicit key
}

TEST(JsonDecode, NullKeepsValuesAndUnsetsListsAndMaps) {
  // Each field appears twice under different spellings that fold to the same name: first with a
  // value, then with null. The null therefore meets a field that is already filled, which shows
  // whether it keeps or resets it.
  auto w = DecodeJson<Wide>(
      R"({"S":"kept","s":null,"I":5,"i":null,"Rec":{"N":1},"rec":null,)"
      R"("Opt":["x"],"opt":null,"List":[{"N":1}],"list":null,"Tags":{"a":"b"},"tags":null})");
  ASSERT_TRUE(w) << w.error().message;
  EXPECT_EQ(w->S, "kept");
  EXPECT_EQ(w->I, 5);
  EXPECT_EQ(w->Rec.N, 1);
  EXPECT_FALSE(w->Opt);
  EXPECT_TRUE(w->List.empty());
  EXPECT_FALSE(w->Tags);
  // A bare null for the whole record is accepted and gives a default one.
  EXPECT_EQ(DecodeJson<Wide>("null"), Wide{});
}

TEST(JsonDecode, WrongTypesAndOutOfRangeNumbersAreErrors) {
  struct Case {
    const char* json;
    const char* want;
  };
  // A wrong kind of value is named by kind ("number"), while a number that does not fit is quoted
  // itself ("number 300"). The path uses the declared field names even if the input spelled them
  // differently, so "rec" and "n" are reported as Wide.Rec.N. List elements add no index to it,
  // but map entries add their key, as in Wide.Price.usd. A fraction for an integer field is
  // refused, not truncated.
  const Case cases[] = {
      {R"({"S":1})", "json: cannot unmarshal number into field Wide.S of type string"},
      {R"({"I":"1"})", "json: cannot unmarshal string into field Wide.I of type int"},
      {R"({"B":0})", "json: cannot unmarshal number into field Wide.B of type bool"},
      {R"({"D":"1.5"})", "json: cannot unmarshal string into field Wide.D of type float64"},
      {R"({"List":{}})", "json: cannot unmarshal object into field Wide.List of type []Inner"},
      {R"({"Opt":"a"})", "json: cannot unmarshal string into field Wide.Opt of type []string"},
      {R"({"Rec":[]})", "json: cannot unmarshal array into field Wide.Rec of type Inner"},
      {R"({"rec":{"n":true}})", "json: cannot unmarshal bool into field Wide.Rec.N of type int64"},
      {R"({"List":[{"N":1},{"Name":2}]})",
       "json: cannot unmarshal number into field Wide.List.Name of type string"},
      {R"({"Price":{"usd":"1"}})",
       "json: cannot unmarshal string into field Wide.Price.usd of type int"},
      {R"({"Tags":{"a":[]}})",
       "json: cannot unmarshal array into field Wide.Tags.a of type string"},
      {"[1]", "json: cannot unmarshal array into value of type Wide"},
      {R"({"I8":300})", "json: cannot unmarshal number 300 into field Wide.I8 of type int8"},
      {R"({"I8":-129})", "json: cannot unmarshal number -129 into field Wide.I8 of type int8"},
      {R"({"U8":-1})", "json: cannot unmarshal number -1 into field Wide.U8 of type uint8"},
      {R"({"U16":65536})", "json: cannot unmarshal number 65536 into field Wide.U16 of type uint16"},
      {R"({"I":2147483648})",
       "json: cannot unmarshal number 2147483648 into field Wide.I of type int"},
      {R"({"U32":4294967296})",
       "json: cannot unmarshal number 4294967296 into field Wide.U32 of type uint32"},
      {R"({"I64":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field Wide.I64 of type int64"},
      {R"({"U64":-1})", "json: cannot unmarshal number -1 into field Wide.U64 of type uint64"},
      {R"({"I":1.5})", "json: cannot unmarshal number 1.5 into field Wide.I of type int"},
  };
  for (const auto& c : cases) {
    auto w = DecodeJson<Wide>(c.json);
    ASSERT_FALSE(w) << c.json;
    EXPECT_EQ(w.error().message, c.want) << c.json;
  }
  EXPECT_FALSE(DecodeJson<int>("1e2"));  // an exponent is no integer literal
  EXPECT_EQ(DecodeJson<int>("7"), 7);
  using Prices = std::map<std::string, int>;
  // With no record around the map there is no type name to lead the path, which starts at the key.
  EXPECT_EQ(DecodeJson<Prices>(R"({"usd":"x"})").error().message,
            "json: cannot unmarshal string into field usd of type int");
}

TEST(JsonDecode, LimitsOfEveryIntegerWidthAreAccepted) {
  // These are the last values inside ranges that the previous test oversteps: -128 passes for I8
  // where -129 fails, and 4294967295 for U32 where 4294967296 fails.
  auto w = DecodeJson<Wide>(
      R"({"I8":-128,"U8":255,"I16":32767,"U16":0,"I":-2147483648,"U32":4294967295,)"
      R"("I64":-9223372036854775808,"U64":18446744073709551615,"D":7})");
  ASSERT_TRUE(w) << w.error().message;
  EXPECT_EQ(w->I8, -128);
  EXPECT_EQ(w->U8, 255);
  EXPECT_EQ(w->I16, 32767);
  EXPECT_EQ(w->I, std::numeric_limits<int>::min());
  EXPECT_EQ(w->U32, 4294967295u);
  EXPECT_EQ(w->I64, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(w->U64, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(w->D, 7.0);  // an integer literal fills a float field
}

TEST(JsonDecode, MalformedTextIsAnErrorThatKeepsTheInputOutOfTheMessage) {
  EXPECT_EQ(DecodeJson<Wide>("").error().message, "unexpected end of JSON input");
  EXPECT_EQ(DecodeJson<Wide>(" \n").error().message, "unexpected end of JSON input");
  // The second and third texts hold a complete object and fail only because of what follows it.
  // The last one is a closed string with an invalid UTF-8 byte inside.
  for (const char* bad : {R"({"S":"x")", R"({"S":"x"} {})", R"({"S":"x"}x)", "{S:1}", "[1,]",
                          "tru", "\"a\xff\""}) {
    auto w = DecodeJson<Wide>(bad);
    ASSERT_FALSE(w) << bad;
    EXPECT_TRUE(w.error().message.starts_with("parse error at line 1, column "))
        << w.error().message;
  }
  // A raw control character is illegal inside a JSON string, so parsing fails just after the text
  // that must not be echoed in the message.
  auto w = DecodeJson<Wide>("{\"S\":\"secret-token\x01\"}");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message.find("secret"), std::string::npos) << w.error().message;
}

TEST(JsonDecode, FirstValueIgnoresWhatFollows) {
  struct Case {
    const char* text;
    std::size_t consumed;
  };
  // The count includes leading whitespace but stops right after the value. The first object is 22
  // bytes long, and two spaces before it make 24; the newline after {"N":1} is not counted,
  // leaving 7. The brace, bracket and escaped quote inside the name must not be taken for the end
  // of anything.
  const Case cases[] = {
      {R"({"Name":"a}]\"","N":1} trailing {)", 22},
      {R"(  {"Name":"a}]\"","N":1}{"Name":"b"})", 24},
      {"{\"N\":1}\n", 7},
      {"null junk", 4},
  };
  for (const auto& c : cases) {
    auto first = DecodeFirstJsonValue<Inner>(c.text);
    ASSERT_TRUE(first) << c.text << ": " << first.error().message;
    EXPECT_EQ(first->consumed, c.consumed) << c.text;
  }
  EXPECT_EQ(DecodeFirstJsonValue<Inner>(R"({"Name":"a}]\"","N":1} x)")->value,
            (Inner{"a}]\"", 1}));

  auto n = DecodeFirstJsonValue<int>("123 456");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->value, 123);
  EXPECT_EQ(n->consumed, 3u);
  // The next value may follow with no separator at all.
  auto s = DecodeFirstJsonValue<std::vector<std::string>>(R"(["a","b"]"c")");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->value, (std::vector<std::string>{"a", "b"}));

  // Blank text has its own error kind, so a caller reading value after value can tell a finished
  // input from a damaged one.
  for (const char* empty : {"", "  \r\n\t"}) {
    auto e = DecodeFirstJsonValue<Inner>(empty);
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().Is(ErrorKind::eof));
  }
  // A value that is cut off, or complete but of the wrong type, must not look like the end of the
  // input.
  for (const char* bad : {R"({"Name":)", "}", R"({"N":"1"} ok)"}) {
    auto e = DecodeFirstJsonValue<Inner>(bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_FALSE(e.error().Is(ErrorKind::eof)) << bad;
  }
}

TEST(JsonDecode, AcceptsLibraryValuesOfEitherObjectOrder) {
  // nlohmann::json sorts its keys while ordered_json keeps them as inserted. They are distinct
  // types, and the decoder has to take both.
  const auto sorted = nlohmann::json::parse(R"({"Name":"a","N":2,"x":[true]})");
  EXPECT_EQ(DecodeJsonValue<Inner>(sorted), (Inner{"a", 2}));
  const auto ordered = nlohmann::ordered_json::parse(R"({"N":3})");
  EXPECT_EQ(DecodeJsonValue<Inner>(ordered), (Inner{"", 3}));
}

TEST(JsonStringMap, EncodesSortedAndEscapedAndDecodesBack) {
  const StringMap m = {{"zeta", "1"}, {"alpha", "<&>"}, {"device", R"({"DeviceId":"d"})"}};
  const auto text = EncodeJson(m);
  EXPECT_EQ(text,
            R"({"alpha":"\u003c\u0026\u003e","device":"{\"DeviceId\":\"d\"}","zeta":"1"})");
  EXPECT_EQ(DecodeJson<StringMap>(text), m);
  EXPECT_EQ(EncodeJson(StringMap{}), "{}");
}

TEST(JsonStringMap, FirstValueKeepsTheStringMembersOfADamagedStore) {
  StringMap m;
  // Decoding goes on past a member of the wrong type: "b" sets the error, "c" is still stored
  // after it, and "d" is dropped without replacing the first error.
  auto r = DecodeFirstStringMap(R"({"a":"1","b":2,"c":"3","d":{"x":"y"}} leftover)", m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "json: cannot unmarshal number into field b of type string");
  EXPECT_EQ(m, (StringMap{{"a", "1"}, {"c", "3"}}));

  // Emptied so that the entries checked next can only come from this call.
  m.clear();
  EXPECT_TRUE(DecodeFirstStringMap("{\"k\":\"v\"}\n{\"other\":\"x\"}", m));
  EXPECT_EQ(m, (StringMap{{"k", "v"}}));

  struct Case {
    const char* text;
    bool eof;
  };
  // Only blank text counts as the end of input. Broken syntax keeps nothing, not even the complete
  // member "a" of the unclosed object, unlike the wrongly typed members above.
  for (const Case c : {Case{"", true}, Case{" \n", true}, Case{"{\"a\":\"1\"", false},
                       Case{"garbage", false}, Case{R"(["a"])", false}}) {
    m.clear();
    auto e = DecodeFirstStringMap(c.text, m);
    ASSERT_FALSE(e) << c.text;
    EXPECT_EQ(e.error().Is(ErrorKind::eof), c.eof) << c.text;
    EXPECT_TRUE(m.empty()) << c.text;
  }
}

}  // namespace
}  // namespace mv
