/*
 * Holds the small queries on values and sets, the truth test that {{if}} uses, and the builder of
 * error messages.
 */
#include "webui/template.hpp"
#include "webui/template_tree.hpp"

#include <fmt/format.h>

namespace mv {

// Empty and zero values are false. Strings count by length alone, so "0" and "false" are true.
bool TemplateValue::Truthy() const {
  struct Visitor {
    bool operator()(std::monostate) const { return false; }
    bool operator()(bool b) const { return b; }
    bool operator()(std::int64_t i) const { return i != 0; }
    bool operator()(double d) const { return d != 0; }
    bool operator()(const std::string& s) const { return !s.empty(); }
    bool operator()(const TrustedHtml& h) const { return !h.html.empty(); }
    bool operator()(const TemplateRecord& r) const { return !r.empty(); }
  };
  return std::visit(Visitor{}, v);
}

namespace template_detail {

Error TemplateError(std::string_view set, int line, std::string_view what) {
  return Error::Other(fmt::format("template: {}: {}: {}", set, line, what));
}

}  // namespace template_detail

// Default-built sets share one empty tree, so Name() and Defines() need no null check on them.
TemplateSet::TemplateSet() {
  static const auto kEmpty = std::make_shared<const template_detail::Tree>();
  tree_ = kEmpty;
}

const std::string& TemplateSet::Name() const { return tree_->name; }

bool TemplateSet::Defines(std::string_view def) const { return tree_->defs.contains(def); }

}  // namespace mv
