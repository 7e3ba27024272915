// Parses arbitrary text as a page template set and, when it parses, runs "base" with a fixed
// record and fixed helpers: neither step may crash, leak or run away, whatever the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "webui/template.hpp"

namespace {

mv::TemplateHelpers Helpers() {
  using Args = std::span<const mv::TemplateValue>;
  return {
      {"h_i18n", [](Args args) -> mv::Result<mv::TemplateValue> {
         return args.empty() ? mv::TemplateValue() : args.front();
       }},
      {"h_unescaped", [](Args args) -> mv::Result<mv::TemplateValue> {
         const auto* s = args.empty() ? nullptr : std::get_if<std::string>(&args.back().v);
         return mv::TrustedHtml{s ? *s : ""};
       }},
      {"h_status", [](Args) -> mv::Result<mv::TemplateValue> {
         return std::string("<span class=\"text-danger\">[x]</span>");
       }},
      {"h_isuser", [](Args) -> mv::Result<mv::TemplateValue> { return true; }},
      {"h_fail", [](Args) -> mv::Result<mv::TemplateValue> {
         return mv::Fail(mv::Error::Other("failed"));
       }},
  };
}

const mv::TemplateValue& Data() {
  static const mv::TemplateValue data = mv::TemplateRecord{
      {"A", "<script>'\"&\xe2\x80\xa8"},
      {"N", -1},
      {"F", 2.5},
      {"T", true},
      {"R", mv::TemplateRecord{{"U", "javascript:alert(1)"}, {"E", ""}}},
  };
  return data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const mv::TemplateHelpers helpers = Helpers();
  auto set = mv::TemplateSet::Parse(
      "fuzz", std::string_view(reinterpret_cast<const char*>(data), size), helpers);
  if (!set) return 0;
  // Tighter than the defaults, so that each input runs in milliseconds.
  set->SetLimits({.max_include_depth = 100, .max_steps = 100'000, .max_output = 1 << 20});
  std::string out;
  (void)set->Execute("base", Data(), out);
  return 0;
}
