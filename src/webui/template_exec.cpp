// Runs a definition of a parsed set: text is written as it stands, and every value goes
// through the escaper chosen by the HTML context of everything written before it.
#include "webui/html_context.hpp"
#include "webui/html_escape.hpp"
#include "webui/template.hpp"
#include "webui/template_tree.hpp"

#include <fmt/format.h>

#include <vector>

namespace mv {
namespace template_detail {
namespace {

// {{if}} blocks and inclusions open at once; each definition's own {{if}} nesting is bounded
// by the parser, this bounds their product across inclusions.
constexpr int kMaxNesting = 300;

// One instance serves one Execute() call. Include() enters a definition, Run() walks its nodes,
// and output leaves through Write(), which keeps context_ in step with out_. The counters and the
// context carry on across inclusions, so an included definition continues in the HTML context its
// includer had reached. The first error ends the run, and whatever was written before it stays in
// `out`.
class Executor {
 public:
  // `out` may already hold text: its size now is the zero point for the output limit. With 200
  // bytes present and a limit of 1000, the string may grow to 1200. Those earlier bytes are not
  // fed to context_, which starts fresh.
  Executor(const Tree& tree, const TemplateLimits& limits, std::string& out)
      : tree_(tree), limits_(limits), out_(out), start_size_(out.size()) {}

  // `name` is kept by address, so it must outlive the call; both callers pass the key stored in
  // tree_.defs. The previous name is put back afterwards, so an error in the rest of the including
  // definition names that definition again.
  Result<void> Include(const std::string& name, const Definition& def, const TemplateValue& dot,
                       int nesting) {
    const std::string* saved = current_;
    current_ = &name;
    auto r = Run(def.body, dot, nesting);
    current_ = saved;
    return r;
  }

 private:
  // Reads *current_, so it may be called only while an Include() is active.
  Error Err(int line, std::string_view what) const {
    return TemplateError(tree_.name, line, fmt::format("executing \"{}\": {}", *current_, what));
  }

  Result<void> Run(const NodeList& nodes, const TemplateValue& dot, int nesting) {
    for (const Node& node : nodes) {
      // Counts nodes over the whole execution, not per definition. The depth limits alone would
      // not bound the work: definitions that each include the next one twice run 1024 bodies ten
      // levels down.
      if (++steps_ > limits_.max_steps) {
        return Fail(Err(node.line, fmt::format("more than {} steps", limits_.max_steps)));
      }
      Result<void> r;
      if (const auto* text = std::get_if<TextNode>(&node.v)) {
        r = Write(text->text, node.line);
      } else if (const auto* value = std::get_if<ValueNode>(&node.v)) {
        r = WriteValue(value->pipe, dot, node.line);
      } else if (const auto* branch = std::get_if<IfNode>(&node.v)) {
        r = RunIf(*branch, dot, node.line, nesting);
      } else {
        // Inclusion is the one alternative left. A new node type needs its own branch above, or
        // std::get throws here.
        r = RunInclude(std::get<IncludeNode>(node.v), dot, node.line, nesting);
      }
      if (!r) return r;
    }
    return {};
  }

  Result<void> RunIf(const IfNode& node, const TemplateValue& dot, int line, int nesting) {
    if (nesting >= kMaxNesting) return Fail(Err(line, "{{if}} and {{template}} nested too deeply"));
    auto cond = Eval(node.cond, dot, line);
    if (!cond) return Fail(std::move(cond.error()));
    // Blocks and inclusions share `nesting`. Each {{else if}} is an IfNode inside `otherwise`, so
    // every link of a chain that is reached costs one more level.
    return Run(cond->Truthy() ? node.then : node.otherwise, dot, nesting + 1);
  }

  Result<void> RunInclude(const IncludeNode& node, const TemplateValue& dot, int line,
                          int nesting) {
    // Holds the depth of open inclusions, since the count drops again on return and siblings do
    // not add up. The definition Execute() starts with is not counted: with a limit of 2, it may
    // include A and A may include B, but an inclusion inside B fails. This also stops a definition
    // that includes itself. Error returns skip the decrement, which is harmless because they end
    // the run.
    if (++includes_ > limits_.max_include_depth || nesting >= kMaxNesting) {
      return Fail(Err(line, fmt::format("{{{{template \"{}\"}}}} nested more than {} deep", node.name,
                                        limits_.max_include_depth)));
    }
    auto it = tree_.defs.find(node.name);
    if (it == tree_.defs.end()) {
      return Fail(Err(line, fmt::format("no definition named \"{}\"", node.name)));
    }
    Result<void> r;
    if (node.has_arg) {
      auto arg = Eval(node.arg, dot, line);
      if (!arg) return Fail(std::move(arg.error()));
      r = Include(it->first, it->second, *arg, nesting + 1);
    } else {
      // Without an argument the included definition gets an empty value, not the includer's dot,
      // so a field access on its dot fails there.
      r = Include(it->first, it->second, TemplateValue(), nesting + 1);
    }
    --includes_;
    return r;
  }

  // The only place that appends to out_. A piece is written whole or not at all: with a limit of
  // 10 and 8 bytes written, a piece of 3 fails and the 8 remain.
  Result<void> Write(std::string_view s, int line) {
    if (out_.size() - start_size_ + s.size() > limits_.max_output) {
      return Fail(Err(line, fmt::format("output longer than {} bytes", limits_.max_output)));
    }
    out_ += s;
    context_.Feed(s);
    return {};
  }

  Result<void> WriteValue(const Pipeline& pipe, const TemplateValue& dot, int line) {
    auto value = Eval(pipe, dot, line);
    if (!value) return Fail(std::move(value.error()));
    // The escaper must see the context before this value is fed to it, so escaping comes first and
    // Write() then advances the context over the escaped form.
    auto escaped = EscapeForContext(context_, *value);
    if (!escaped) return Fail(Err(line, escaped.error().message));
    return Write(*escaped, line);
  }

  // Runs the stages from left to right. For `.N | f 1 | g` with N = 4, it calls f(1, 4) and then g
  // with that result. `piped` stays false for the first stage, so an empty result from a stage
  // still counts as an argument for the next.
  Result<TemplateValue> Eval(const Pipeline& pipe, const TemplateValue& dot, int line) {
    TemplateValue result;
    bool piped = false;
    for (const Command& cmd : pipe.commands) {
      auto r = Call(cmd, dot, piped ? &result : nullptr, line);
      if (!r) return r;
      result = std::move(*r);
      piped = true;
    }
    return result;
  }

  // A helper call, with the previous stage's result as its last argument; or one operand.
  Result<TemplateValue> Call(const Command& cmd, const TemplateValue& dot,
                             const TemplateValue* piped, int line) {
    // The parser guarantees exactly one operand when there is no helper, so front() is valid.
    if (!cmd.helper) return Evaluate(cmd.args.front(), dot, line);
    std::vector<TemplateValue> args;
    args.reserve(cmd.args.size() + 1);
    for (const Operand& operand : cmd.args) {
      auto v = Evaluate(operand, dot, line);
      if (!v) return v;
      args.push_back(std::move(*v));
    }
    if (piped) args.push_back(*piped);
    // The parser checks only that the name is in the table; an entry without a function is found
    // here.
    if (!*cmd.helper) return Fail(Err(line, fmt::format("helper \"{}\" has no function", cmd.helper_name)));
    auto r = (*cmd.helper)(args);
    if (!r) {
      return Fail(Err(line, fmt::format("calling \"{}\": {}", cmd.helper_name, r.error().message)));
    }
    return r;
  }

  Result<TemplateValue> Evaluate(const Operand& operand, const TemplateValue& dot, int line) {
    if (std::holds_alternative<Operand::Dot>(operand.v)) return dot;
    if (const auto* value = std::get_if<TemplateValue>(&operand.v)) return *value;
    if (const auto* pipe = std::get_if<std::shared_ptr<const Pipeline>>(&operand.v)) {
      return Eval(**pipe, dot, line);
    }
    // Walks by pointer so that only the final value is copied, not each record on the way. For
    // `.User.Name` it looks up User in the dot, then Name in that. A missing field is an error
    // rather than an empty value.
    const TemplateValue* cur = &dot;
    for (const std::string& name : std::get<Operand::Field>(operand.v).path) {
      const auto* record = std::get_if<TemplateRecord>(&cur->v);
      if (!record) {
        return Fail(Err(line, fmt::format("field \"{}\" of a value that is not a record", name)));
      }
      auto it = record->find(name);
      if (it == record->end()) return Fail(Err(line, fmt::format("field \"{}\" not found", name)));
      cur = &it->second;
    }
    return *cur;
  }

  const Tree& tree_;
  const TemplateLimits& limits_;
  std::string& out_;
  // Size of out_ before this run; see the constructor.
  const std::size_t start_size_;
  HtmlContext context_;
  // Name of the definition being run, for error messages; null outside Include().
  const std::string* current_ = nullptr;
  std::size_t steps_ = 0;
  int includes_ = 0;
};

}  // namespace
}  // namespace template_detail

Result<void> TemplateSet::Execute(std::string_view def, const TemplateValue& data,
                                  std::string& out) const {
  auto it = tree_->defs.find(def);
  if (it == tree_->defs.end()) {
    return Fail(Error::Other(
        fmt::format("template: {}: no definition named \"{}\"", tree_->name, def)));
  }
  template_detail::Executor run(*tree_, limits_, out);
  // Passes the stored key rather than `def`, because Include() keeps the name's address. Nesting
  // starts at 0.
  return run.Include(it->first, it->second, data, 0);
}

}  // namespace mv
