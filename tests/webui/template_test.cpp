/*
 * Checks how template text is parsed into a set of named definitions and how "base" is executed
 * with data, including the escaping of values by the place they stand in. Most tests are tables:
 * the fixture parses a text with a small helper table, executes it and returns either the output
 * or a prefixed error message, so that success and failure are compared as plain strings. Tests
 * that look at partial output or limits call the set directly. The later tables check exact
 * escapes first, then general properties of hostile values, and finally a page joined from several
 * files.
 */
#include "webui/template.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace mv {
namespace {

// Only strings and integers have a text here. Booleans, floating-point numbers, records and nil
// become `?`, which is why `h_join` prints `?` for 2.5 and for true.
std::string Text(const TemplateValue& v) {
  if (const auto* s = std::get_if<std::string>(&v.v)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&v.v)) return std::to_string(*i);
  return "?";
}

// Stand-ins for the page helpers: a translation table with printf-style %d, a banner that is
// markup, and a helper that fails.
struct Helpers {
  // Read by `h_isuser` at each call through the captured `this`, so a change counts from the next
  // call on.
  bool user = false;

  // The `h_isuser` entry points back to this object, so the object must outlive any template set
  // parsed with the table.
  TemplateHelpers Table() {
    return {
        {"h_i18n",
         [](std::span<const TemplateValue> args) -> Result<TemplateValue> {
           if (args.empty()) return Fail(Error::Other("h_i18n needs a key"));
           const std::string key = Text(args[0]);
           // An unknown key gives an empty string and not an error; only a call without a key
           // fails.
           std::string text = key == "I_APP_NAME"        ? "App"
                              : key == "T_DESC_EXPIRING" ? "%d days left"
                                                         : "";
           // Only the first `%d` is replaced, and only if there is a second argument: `h_i18n
           // "T_DESC_EXPIRING" 3` gives "3 days left".
           if (auto at = text.find("%d"); at != std::string::npos && args.size() > 1) {
             text.replace(at, 2, Text(args[1]));
           }
           return text;
         }},
        {"h_unescaped",
         [](std::span<const TemplateValue> args) -> Result<TemplateValue> {
           // Takes the last argument, because that is where a pipeline puts its value. The result
           // type is what lets the markup through unescaped in HTML text.
           return TrustedHtml{args.empty() ? "" : Text(args.back())};
         }},
        {"h_status",
         [](std::span<const TemplateValue>) -> Result<TemplateValue> {
           // Returned as a plain string on purpose of the tests below: written directly it is
           // escaped, and only after `h_unescaped` does it appear as markup.
           return std::string("<span class=\"text-warning\">[2 days]</span>");
         }},
        {"h_isuser",
         [this](std::span<const TemplateValue>) -> Result<TemplateValue> { return user; }},
        {"h_join",
         [](std::span<const TemplateValue> args) -> Result<TemplateValue> {
           std::string s;
           for (const auto& a : args) s += (s.empty() ? "" : ",") + Text(a);
           return s;
         }},
        {"h_fail",
         [](std::span<const TemplateValue>) -> Result<TemplateValue> {
           return Fail(Error::Other("control server unreachable"));
         }},
    };
  }
};

// gtest builds a new fixture for each test, so `helpers_.user` starts as false again every time.
class TemplateTest : public ::testing::Test {
 protected:
  Result<TemplateSet> Parse(std::string_view text) {
    // "page" is the set's name, which the expected error messages repeat. The helpers are bound
    // here, and `Execute` is not given them again.
    return TemplateSet::Parse("page", text, helpers_.Table());
  }
  // Parses `text` and runs "base" with `data`; the output or the error's message.
  std::string Render(std::string_view text, const TemplateValue& data = {}) {
    // The prefix tells at which stage a text failed. When execution fails, what was already
    // written to `out` is dropped, so a test about partial output has to call `Execute` itself.
    auto set = Parse(text);
    if (!set) return "parse error: " + set.error().message;
    std::string out;
    if (auto r = set->Execute("base", data, out); !r) return "exec error: " + r.error().message;
    return out;
  }
  // The output for one value standing at `{{.}}` of `page`.
  std::string RenderValue(std::string_view page, const TemplateValue& value) {
    // The wrapper adds no line break, so line numbers in messages still count from the start of
    // `page`.
    return Render("{{define \"base\"}}" + std::string(page) + "{{end}}", value);
  }

  Helpers helpers_;
};

// Has a constructor so that the default argument `source_location::current()` is evaluated where
// the entry is written. A failure then names the line of the table entry and not that of the loop.
struct Case {
  Case(std::string_view text, std::string_view want,
       std::source_location loc = std::source_location::current())
      : text(text), want(want), line(loc.line()) {}
  std::string text;
  std::string want;
  unsigned line;
};

TEST_F(TemplateTest, DefinitionsDefaultsAndInclusion) {
  const TemplateRecord data{{"Name", "ann"}, {"Item", TemplateRecord{{"N", 7}}}};
  // In `{{template "row" .Item}}` the dot inside "row" becomes the `Item` record, so `.N` gives 7.
  // In the last entry the markers remove the white space of the surrounding text but not that of a
  // value: `a`, `b`, `" c"` and `d` join to `ab cd`.
  const std::vector<Case> cases = {
      // An empty definition is a default that a later non-empty one replaces.
      {R"({{define "base"}}[{{template "side" .}}|{{template "content" .}}]{{end}}
          {{define "side"}}  {{end}}
          {{define "side"}}S{{end}}
          {{define "content"}}C{{end}})",
       "[S|C]"},
      // A default stays where nothing replaces it, and never replaces a non-empty one.
      {R"({{define "base"}}[{{template "side" .}}]{{end}}{{define "side"}}{{end}})", "[]"},
      {R"({{define "side"}}S{{end}}{{define "side"}} {{end}}{{define "base"}}{{template "side"}}{{end}})",
       "S"},
      // Inclusion passes the data given; text outside definitions is never written.
      {R"(ignored {{define "row"}}({{.N}}){{end}}{{define "base"}}{{.Name}}{{template "row" .Item}}{{end}})",
       "ann(7)"},
      // Comments and trim markers.
      {"{{define \"base\"}}a  {{- /* note */ -}}  b {{- \" c\" -}} \n d{{end}}", "ab cd"},
  };
  for (const auto& c : cases) EXPECT_EQ(Render(c.text, data), c.want) << "case at line " << c.line;
}

TEST_F(TemplateTest, HelpersPipelinesAndConditions) {
  const TemplateRecord data{{"ProxyAll", true}, {"Off", false}, {"Key", "pk_1"},
                            {"Empty", TemplateRecord{}}, {"Zero", 0.0}};
  // A piped value becomes the last argument: `"x" | h_join "a"` gives `a,x`, and piping that into
  // `h_join "b"` gives `b,a,x`. The last entry lists values that count as false: an empty record,
  // 0.0, an empty string, nil and 0.
  const std::vector<Case> cases = {
      {R"({{h_i18n "I_APP_NAME"}})", "App"},
      {R"({{h_i18n "T_DESC_EXPIRING" 3}})", "3 days left"},
      {R"({{h_join "a" 2 -1 2.5 true .Key}})", "a,2,-1,?,?,pk_1"},
      {R"({{h_status}}|{{h_status | h_unescaped}})",
       "&lt;span class=&#34;text-warning&#34;&gt;[2 days]&lt;/span&gt;|"
       "<span class=\"text-warning\">[2 days]</span>"},
      {R"({{"x" | h_join "a" | h_join "b"}}|{{h_join (h_join "p" "q") h_isuser}})", "b,a,x|p,q,?"},
      {R"({{if h_isuser}}in{{else}}out{{end}})", "out"},
      {R"({{if .ProxyAll}}checked{{end}}{{if .Off}}X{{else if .Key}}K{{else}}E{{end}})", "checkedK"},
      {R"({{if .Empty}}1{{end}}{{if .Zero}}2{{end}}{{if ""}}3{{end}}{{if nil}}4{{end}}{{if 0}}5{{end}})",
       ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RenderValue(c.text, data), c.want) << "case at line " << c.line;
  }
  // The same text now takes the other branch, with nothing changed but the helper's state.
  helpers_.user = true;
  EXPECT_EQ(RenderValue("{{if h_isuser}}in{{else}}out{{end}}", data), "in");
}

TEST_F(TemplateTest, ErrorsNameTheSetAndLine) {
  const TemplateRecord data{{"A", 1}};
  const std::vector<Case> cases = {
      {"{{define \"base\"}}\n\n{{h_nope}}{{end}}",
       "parse error: template: page: 3: function \"h_nope\" not defined"},
      {"{{define \"base\"}}x{{end}}\n{{define \"base\"}}y{{end}}",
       "parse error: template: page: 2: two non-empty definitions of \"base\" (the first at line 1)"},
      {"{{define \"base\"}}\n{{if .A}}x{{end}}", "parse error: template: page: 1: unclosed {{define \"base\"}}"},
      {"{{define \"base\"}}\n{{if .A}}x{{end}}\n{{end}}\n{{end}}", "parse error: template: page: 4: unexpected {{end}}"},
      {"{{define \"base\"}}\n{{.A", "parse error: template: page: 2: unclosed action"},
      {"{{define \"base\"}}{{else}}{{end}}", "parse error: template: page: 1: unexpected {{else}}"},
      {"{{define \"base\"}}{{define \"x\"}}{{end}}{{end}}",
       "parse error: template: page: 1: {{define}} inside a definition"},
      {"{{define \"base\"}}{{.A 1}}{{end}}", "parse error: template: page: 1: only a helper call takes arguments"},
      {"{{define \"base\"}}{{1x}}{{end}}", "parse error: template: page: 1: bad number syntax: \"1x\""},
      {"{{define \"base\"}}{{\"a\" | .A}}{{end}}",
       "parse error: template: page: 1: only a helper call can follow \"|\""},
      {"{{define \"base\"}}{{/* x }}{{end}}", "parse error: template: page: 1: unclosed comment"},
      {"{{define \"base\"}}\nok {{.B}}{{end}}",
       "exec error: template: page: 2: executing \"base\": field \"B\" not found"},
      {"{{define \"base\"}}{{.A.B}}{{end}}",
       "exec error: template: page: 1: executing \"base\": field \"B\" of a value that is not a record"},
      {"{{define \"base\"}}\n\n{{template \"content\" .}}{{end}}",
       "exec error: template: page: 3: executing \"base\": no definition named \"content\""},
      {"{{define \"x\"}}\n{{h_fail}}{{end}}{{define \"base\"}}{{template \"x\"}}{{end}}",
       "exec error: template: page: 2: executing \"x\": calling \"h_fail\": control server unreachable"},
      {"{{define \"base\"}}<style>{{.A}}</style>{{end}}",
       "exec error: template: page: 1: executing \"base\": a value cannot stand inside <style>"},
      {"{{define \"base\"}}<p style=\"{{.A}}\">{{end}}",
       "exec error: template: page: 1: executing \"base\": a value cannot stand in a style attribute"},
      {"{{define \"base\"}}<{{.A}}>{{end}}",
       "exec error: template: page: 1: executing \"base\": a value cannot stand in a tag name"},
      {"{{define \"base\"}}<p {{.A}}>{{end}}",
       "exec error: template: page: 1: executing \"base\": a value cannot stand in an attribute name"},
      {"{{define \"base\"}}<script>`{{.A}}`</script>{{end}}",
       "exec error: template: page: 1: executing \"base\": a value cannot stand inside a JavaScript "
       "template literal"},
  };
  for (const auto& c : cases) EXPECT_EQ(Render(c.text, data), c.want) << "case at line " << c.line;
}

TEST_F(TemplateTest, ExecutionErrorKeepsWhatWasWritten) {
  // Parsing succeeds although no data will have `Missing`, because fields are looked up during
  // execution.
  auto set = Parse("{{define \"base\"}}<p>head</p>{{template \"x\" .}}tail{{end}}"
                   "{{define \"x\"}}<b>{{.Missing}}</b>{{end}}");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->Name(), "page");
  EXPECT_TRUE(set->Defines("x"));
  EXPECT_FALSE(set->Defines("content"));
  // Starts with content so that the comparison below shows that `Execute` appends and does not
  // clear.
  std::string out = "sent;";
  auto r = set->Execute("base", TemplateRecord{}, out);
  ASSERT_FALSE(r);
  // Output goes straight to `out` up to the failing action, including the `<b>` of the inner
  // definition. A caller must expect half a page after an error.
  EXPECT_EQ(out, "sent;<p>head</p><b>");
  // An unknown start name is an error, and so is executing a default-constructed set, which has no
  // definitions.
  EXPECT_FALSE(set->Execute("nope", {}, out));
  EXPECT_FALSE(TemplateSet().Execute("base", {}, out));
}

TEST_F(TemplateTest, RunawayInclusionEndsInAnError) {
  // Self-inclusion stops at the depth limit; a fan-out of 2^40 inclusions at the step limit.
  std::string fan = "{{define \"base\"}}{{template \"d0\"}}{{end}}";
  // Each of d0 to d39 includes its successor twice, so d40 would run 2^40 times. The nesting is
  // only about 40 deep, well under 100, so the depth limit cannot end this one and the step limit
  // has to.
  for (int i = 0; i < 40; ++i) {
    fan += "{{define \"d" + std::to_string(i) + "\"}}{{template \"d" + std::to_string(i + 1) +
           "\"}}{{template \"d" + std::to_string(i + 1) + "\"}}{{end}}";
  }
  fan += "{{define \"d40\"}}x{{end}}";
  for (const std::string& text :
       {std::string("{{define \"base\"}}a{{template \"base\" .}}{{end}}"), fan}) {
    auto set = Parse(text);
    ASSERT_TRUE(set);
    std::string out;
    auto r = set->Execute("base", {}, out);
    ASSERT_FALSE(r);
    // Both texts share this check, so either message is accepted; the self-inclusion meets the
    // depth limit and the fan-out the step limit.
    EXPECT_TRUE(r.error().message.find("nested more than 100 deep") != std::string::npos ||
                r.error().message.find("more than 1000000 steps") != std::string::npos)
        << r.error().message;
  }
  // The output bound.
  auto set = Parse("{{define \"base\"}}0123456789{{template \"base\"}}{{end}}");
  ASSERT_TRUE(set);
  // Each round writes 10 bytes. Two rounds make 20, and a third would make 30, over the limit of
  // 25, so that piece is not written at all, not even its first 5 bytes. The depth limit of 100 is
  // far from reached.
  set->SetLimits({.max_include_depth = 100, .max_steps = 1000, .max_output = 25});
  std::string out;
  auto r = set->Execute("base", {}, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(out, "01234567890123456789");
  EXPECT_NE(r.error().message.find("output longer than 25 bytes"), std::string::npos);
}

// Each value is escaped for where it stands; exact output for the common places.
TEST_F(TemplateTest, EscapingByContext) {
  // Unlike `Case`, each entry brings its own value, because the type matters as well: numbers,
  // records and `TrustedHtml` are written differently from strings.
  struct ValueCase {
    std::string page;
    TemplateValue value;
    std::string want;
    unsigned line;
  };
  // The default argument is evaluated at the call, which gives the line of the table entry.
  auto at = [](std::string page, TemplateValue value, std::string want,
               std::source_location loc = std::source_location::current()) {
    return ValueCase{std::move(page), std::move(value), std::move(want), loc.line()};
  };
  // Some results guard against what the neighbouring text would do. An empty unquoted attribute
  // becomes `""`, or else `id=a` would be read as its value. A URL scheme is checked only where
  // the value begins the URL, so `/u/javascript:x` passes. In a script a bare string gets its own
  // quotes, while one inside quotes is only escaped. -1 after `1-` gets a space, since `1--1`
  // would read as a decrement. An empty regexp becomes `(?:)`, since `//` would start a comment.
  // `TrustedHtml` stays raw in HTML text but is escaped in an attribute.
  const std::vector<ValueCase> cases = {
      at("<p>{{.}}</p>", "<script>alert(1)</script>", "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"),
      at("<p>{{.}}</p>", TrustedHtml{"<b>x</b>"}, "<p><b>x</b></p>"),
      at("<p title=\"{{.}}\">", "\"><img src=x onerror=alert(1)>",
         "<p title=\"&#34;&gt;&lt;img src=x onerror=alert(1)&gt;\">"),
      at("<p title='{{.}}'>", TrustedHtml{"<b>'</b>"}, "<p title='&lt;b&gt;&#39;&lt;/b&gt;'>"),
      at("<p title={{.}}>", "x onmouseover=alert(1)", "<p title=x&#32;onmouseover&#61;alert(1)>"),
      at("<p title={{.}} id=a>", "", "<p title=\"\" id=a>"),
      at("<a href=\"{{.}}\">", "javascript:alert(1)", "<a href=\"#unsafe\">"),
      at("<a href=\"{{.}}\">", " \tJaVa\nScRiPt:alert(1)", "<a href=\"#unsafe\">"),
      at("<a href=\"{{.}}\">", "data:text/html,x", "<a href=\"#unsafe\">"),
      at("<a href=\"{{.}}\">", "https://example.com/a b?q=\"1\"&r=2",
         "<a href=\"https://example.com/a%20b?q=%221%22&amp;r=2\">"),
      at("<a href=\"/find?q={{.}}\">", "a b&c=d#", "<a href=\"/find?q=a%20b%26c%3Dd%23\">"),
      at("<a href=\"/u/{{.}}\">", "javascript:x", "<a href=\"/u/javascript:x\">"),
      at("<script>var s = '{{.}}';</script>", "' + alert(1) + '",
         "<script>var s = '\\u0027 + alert(1) + \\u0027';</script>"),
      at("<script>var s = \"{{.}}\";</script>", "</script><script>alert(1)</script>",
         "<script>var s = \"\\u003c\\/script\\u003e\\u003cscript\\u003ealert(1)\\u003c\\/script\\u003e\";"
         "</script>"),
      at("<script>var v = {{.}};</script>", "a\xe2\x80\xa8" "b\n\\", "<script>var v = \"a\\u2028b\\u000a\\\\\";</script>"),
      at("<script>var v = {{.}};</script>", TemplateRecord{{"k", -2}, {"s", "<"}},
         "<script>var v = {\"k\": -2,\"s\":\"\\u003c\"};</script>"),
      at("<script>var v = 1-{{.}};</script>", -1, "<script>var v = 1- -1;</script>"),
      at("<script>var r = /{{.}}/;</script>", "", "<script>var r = /(?:)/;</script>"),
      at("<script>var r = /x{{.}}/;</script>", "/.*", "<script>var r = /x\\u002f\\u002e\\u002a/;</script>"),
      // A quote inside a regexp, a division and a comment open no string.
      at("<script>var r = /'/; var s = '{{.}}';</script>", "x'y",
         "<script>var r = /'/; var s = 'x\\u0027y';</script>"),
      at("<script>var a = b / 2, c = '/'; var s = '{{.}}';</script>", "x'y",
         "<script>var a = b / 2, c = '/'; var s = 'x\\u0027y';</script>"),
      at("<script>// it's\nvar s = '{{.}}';</script>", "x'y", "<script>// it's\nvar s = 'x\\u0027y';</script>"),
      at("<script>function f(x) { return /'/.test(x) ? '{{.}}' : 1; }</script>", "x'y",
         "<script>function f(x) { return /'/.test(x) ? 'x\\u0027y' : 1; }</script>"),
      // After the script, HTML text again.
      at("<script>var a = '</script><p>{{.}}", "<b>", "<script>var a = '</script><p>&lt;b&gt;"),
      at("<textarea><p title=\"{{.}}</textarea>", "<x>", "<textarea><p title=\"&lt;x&gt;</textarea>"),
      at("<button onclick=\"f('{{.}}')\">", "');alert(1);//",
         "<button onclick=\"f('\\u0027);alert(1);\\/\\/')\">"),
      // Entities of an event handler are decoded before its JavaScript is read.
      at("<button onclick=\"f(&#39;{{.}}&#39;)\">", "x", "<button onclick=\"f(&#39;x&#39;)\">"),
      at("<button onclick=\"f({{.}})\">", "x\"y", "<button onclick=\"f(&#34;x\\u0022y&#34;)\">"),
      // An "&" before the value cannot become a character reference with the value's start.
      at("<button onclick=\"f('&{{.}}')\">", "#39;+alert(1)+",
         "<button onclick=\"f('&&#35;39;+alert(1)+')\">"),
      at("<!--[if lt IE 9]>{{.}}<![endif]-->", "--><script>", "<!--[if lt IE 9]>--\\u003e\\u003cscript\\u003e<![endif]-->"),
  };
  // The comparison covers the whole page, so changes to the template's own text would show as
  // well.
  for (const auto& c : cases) EXPECT_EQ(RenderValue(c.page, c.value), c.want) << "case at line " << c.line;
}

// Hostile strings in every context stay inert: whatever the value, the page's structure is
// the template's.
TEST_F(TemplateTest, HostileValuesStayInert) {
  // Covers markup, URL schemes in mixed case, ways out of quotes, comments and template literals,
  // and Unicode line separators. The entry with a NUL passes its length of 8, since a string built
  // from the pointer alone would stop after "nul".
  const std::vector<std::string> hostile = {
      "<script>alert(1)</script>",
      "\"><img src=x onerror=alert(1)>",
      "javascript:alert(1)",
      "  JAVASCRIPT:alert(1)",
      "vbscript:msgbox(1)",
      "data:text/html;base64,PHNjcmlwdD4=",
      "</script><script>alert(1)</script>",
      "</SCRIPT ><script>alert(1)</script>",
      "' + alert(1) + '",
      "\" + alert(1) + \"",
      "\xe2\x80\xa8\xe2\x80\xa9",
      "a\"b'c&d&amp;",
      "\\'; alert(1); //",
      "x onmouseover=alert(1)",
      "--><script>alert(1)</script>",
      "#39;-alert(1)-",
      "*/alert(1)/*",
      "`${alert(1)}`",
      std::string("nul\0byte", 8),
  };
  // Where each value stands, and what must not appear in what it became there.
  struct Place {
    std::string before, after;
    std::string forbidden;  // bytes that would end the value's context
    // Set where the value begins a URL, so that no script-running scheme may remain. The `/q?x=`
    // place leaves it false, because a scheme has no meaning inside a query.
    bool url = false;
  };
  // The forbidden bytes follow the context. An unquoted attribute also ends at white space, so
  // this is added there; a query value must not contain `&` or `#`, which would start another
  // parameter or the fragment. The bare script value may contain double quotes, because the
  // escaper puts them around the string itself.
  const std::vector<Place> places = {
      {"<p>", "</p>", "<>\"'"},
      {"<p title=\"", "\">", "<>\"'"},
      {"<p title='", "'>", "<>\"'"},
      {"<p title=", ">", "<>\"' \t\n=`"},
      {"<a href=\"", "\">", "<>\"'", true},
      {"<a href=", ">", "<>\"' \t\n", true},
      {"<a href=\"/q?x=", "\">", "<>\"'&# "},
      {"<script>var s = '", "';</script>", "<>\"'\n\r"},
      {"<script>var s = \"", "\";</script>", "<>\"'\n\r"},
      {"<script>var v = ", ";</script>", "<>'\n\r"},
      {"<button onclick=\"f('", "')\">", "<>\"'\n\r"},
      {"<!-- ", " -->", "<>"},
      {"<textarea>", "</textarea>", "<>"},
  };
  // Compares in lower case, so `</SCRIPT >` and `JAVASCRIPT:` are found too; `what` must therefore
  // be given in lower case. The `unsigned char` parameter matters because `tolower` is undefined
  // for negative values, and some of the strings contain bytes above 127.
  auto count = [](std::string_view s, std::string_view what) {
    std::string lower(s);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    std::size_t n = 0;
    for (auto at = lower.find(what); at != std::string::npos; at = lower.find(what, at + 1)) ++n;
    return n;
  };
  for (const auto& place : places) {
    for (const auto& value : hostile) {
      const std::string out = RenderValue(place.before + "{{.}}" + place.after, value);
      SCOPED_TRACE(place.before + " | " + value + " -> " + out);
      // Must hold before the next line: it subtracts both lengths from the size of `out`, which
      // would wrap around if an error message had come back instead of the page.
      ASSERT_TRUE(out.starts_with(place.before) && out.ends_with(place.after));
      std::string middle = out.substr(place.before.size(), out.size() - place.before.size() - place.after.size());
      EXPECT_EQ(middle.find_first_of(place.forbidden), std::string::npos);
      EXPECT_EQ(middle.find('\0'), std::string::npos);
      // Compared with the template's own count and not with 0, because the script places contain
      // one `<script` themselves.
      EXPECT_EQ(count(out, "<script"), count(place.before + place.after, "<script"));
      EXPECT_EQ(count(out, "<img"), 0u);
      if (place.url) {
        for (const char* scheme : {"javascript:", "vbscript:", "data:"}) EXPECT_EQ(count(middle, scheme), 0u);
      }
      // Every "&" starts a character reference the escaper wrote, or is left plain before one.
      for (auto at = middle.find('&'); at != std::string::npos; at = middle.find('&', at + 1)) {
        const auto semi = middle.find(';', at);
        // A reference such as `&#34;` has its semicolon 4 bytes after the `&`; the bound of 5
        // keeps a distant, unrelated semicolon from counting as its end.
        EXPECT_TRUE(middle.compare(at, 2, "&&") == 0 ||
                    (semi != std::string::npos && semi - at <= 5))
            << middle.substr(at);
      }
      // JavaScript escapes in scripts are only \\, \/ and \uXXXX; no line terminator stays.
      if (place.before.find("script") != std::string::npos || place.before.find("onclick") != std::string::npos) {
        EXPECT_EQ(middle.find("\xe2\x80\xa8"), std::string::npos);
        // Moves on by 2 to skip the escaped character, so that in `\\` the second backslash is not
        // taken for the start of another escape.
        for (auto at = middle.find('\\'); at != std::string::npos; at = middle.find('\\', at + 2)) {
          // A backslash at the very end would escape the template's own closing quote and let the
          // string run on.
          ASSERT_LT(at + 1, middle.size());
          EXPECT_NE(std::string_view("\\/u").find(middle[at + 1]), std::string_view::npos);
        }
      }
    }
  }
}

// The shape the pages have: base, sidebar and a page file joined, with the defaults that the
// later files replace.
TEST_F(TemplateTest, PageFilesJoined) {
  // The sidebar and the extra script are defined empty here, so a page file without them still
  // renders. "content" has no default, so each page has to define it.
  const std::string base = R"({{define "base"}}<!DOCTYPE html>
<html><head><base href="{{.Base}}"><title>{{h_i18n "I_APP_NAME"}}</title></head>
<body><div class="top">{{h_status | h_unescaped}}</div>
{{template "sidebar" .}}{{template "content" .}}
<script src="static/js/common.js"></script>{{template "extra_js" .}}</body></html>{{end}}
{{define "sidebar"}}{{end}}
{{define "extra_js"}}{{end}})";
  const std::string sidebar = R"({{define "sidebar"}}<nav><a href="settings">S</a></nav>{{end}})";
  const std::string page = R"({{define "content"}}<input type="checkbox" id="proxy-all" {{if .ProxyAll}}checked{{end}}>{{end}}
{{define "extra_js"}}<script>var key = {{.StripeKey}};</script>{{end}})";
  const TemplateRecord data{{"Base", "http://127.0.0.1:4321/abc/"}, {"ProxyAll", true},
                            {"StripeKey", "pk_test_'1"}};
  // The line breaks used to join the files lie outside the definitions and so do not appear in the
  // output. The breaks that do appear are those within "base".
  EXPECT_EQ(Render(base + "\n" + sidebar + "\n" + page, data),
            "<!DOCTYPE html>\n"
            "<html><head><base href=\"http://127.0.0.1:4321/abc/\"><title>App</title></head>\n"
            "<body><div class=\"top\"><span class=\"text-warning\">[2 days]</span></div>\n"
            "<nav><a href=\"settings\">S</a></nav><input type=\"checkbox\" id=\"proxy-all\" checked>\n"
            "<script src=\"static/js/common.js\"></script><script>var key = \"pk_test_\\u00271\";"
            "</script></body></html>");
  // Without the sidebar file (the sign-in page) its empty default stands.
  EXPECT_EQ(Render(base + "\n" + page, data).find("<nav>"), std::string::npos);
}

}  // namespace
}  // namespace mv
