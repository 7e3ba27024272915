// The web UI's page templates: a small Go-text/template-like language ({{define}}, {{template}},
// {{if}}/{{else}}, field references, helper calls and pipelines) whose every value is escaped
// for the place it lands in the HTML (text, attribute, URL, script), so that no value from
// outside can change the structure of a page. docs/templates.md describes the language.
#pragma once

#include "base/error.hpp"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace mv {

// Markup written without escaping where HTML text is expected (h_unescaped makes one);
// anywhere else it is treated as its text and escaped like any string.
struct TrustedHtml {
  std::string html;
  bool operator==(const TrustedHtml&) const = default;
};

struct TemplateValue;
// A record's fields by name, in name order.
using TemplateRecord = std::map<std::string, TemplateValue, std::less<>>;

struct TemplateValue {
  std::variant<std::monostate, bool, std::int64_t, double, std::string, TrustedHtml,
               TemplateRecord>
      v;

  TemplateValue() = default;
  TemplateValue(std::monostate) {}
  TemplateValue(bool b) : v(b) {}
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  TemplateValue(I i) : v(static_cast<std::int64_t>(i)) {}
  TemplateValue(double d) : v(d) {}
  TemplateValue(std::string s) : v(std::move(s)) {}
  TemplateValue(std::string_view s) : v(std::string(s)) {}
  TemplateValue(const char* s) : v(std::string(s)) {}
  TemplateValue(TrustedHtml h) : v(std::move(h)) {}
  TemplateValue(TemplateRecord r) : v(std::move(r)) {}

  // What {{if}} tests: false, 0, "", nil and an empty record are false.
  bool Truthy() const;
  bool operator==(const TemplateValue&) const = default;
};

using TemplateHelper = std::function<Result<TemplateValue>(std::span<const TemplateValue> args)>;
using TemplateHelpers = std::map<std::string, TemplateHelper, std::less<>>;

// Bounds on one execution, so that definitions including each other end in an error rather
// than exhausting the stack, the processor or memory. Real pages stay far below them.
struct TemplateLimits {
  int max_include_depth = 100;
  std::size_t max_steps = 1'000'000;  // text pieces and actions run
  std::size_t max_output = 64u << 20;  // bytes written by one execution
};

namespace template_detail {
struct Tree;
}

// A parsed set of named definitions. Copies share the parsed tree, so passing one by value
// is cheap; a set is never changed after parsing and may be executed from several threads.
class TemplateSet {
 public:
  // An empty set: every Execute fails.
  TemplateSet();

  // Parses `text` (the page files joined) as the set called `name`. Helpers are looked up at
  // parse time: an unknown function name is a parse error naming the set and the line.
  static Result<TemplateSet> Parse(std::string name, std::string_view text,
                                   TemplateHelpers helpers);

  // Runs definition `def` with `data` as the root value (`.`), appending to `out`. On an error
  // `out` keeps what was written before it (the caller sends that and nothing more).
  Result<void> Execute(std::string_view def, const TemplateValue& data, std::string& out) const;

  const std::string& Name() const;
  // Whether a definition of that name exists (an empty default counts).
  bool Defines(std::string_view def) const;

  void SetLimits(const TemplateLimits& limits) { limits_ = limits; }

 private:
  std::shared_ptr<const template_detail::Tree> tree_;
  TemplateLimits limits_;
};

}  // namespace mv
