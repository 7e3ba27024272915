// Parses a template set: the named definitions and, inside them, text, values, {{if}} and
// {{template}}. Text outside any definition is checked but never run.
#include "webui/template.hpp"
#include "webui/template_lex.hpp"
#include "webui/template_tree.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace mv {
namespace template_detail {
namespace {

// Deeper {{if}} or parenthesis nesting than any page needs is refused rather than parsed by
// ever deeper recursion.
constexpr int kMaxNesting = 100;

// Reserved names: a helper registered under one of them cannot be called.
constexpr std::array kKeywords = {std::string_view("define"), std::string_view("template"),
                                  std::string_view("if"), std::string_view("else"),
                                  std::string_view("end")};

bool IsKeyword(std::string_view s) {
  return std::find(kKeywords.begin(), kKeywords.end(), s) != kKeywords.end();
}

// Open, close and eof tokens have no text of their own, so their spelling is supplied here.
std::string TokenName(const Token& t) {
  switch (t.kind) {
    case TokenKind::open: return "\"{{\"";
    case TokenKind::close: return "\"}}\"";
    case TokenKind::eof: return "end of input";
    default: return fmt::format("\"{}\"", t.text);
  }
}

// True for a body without nodes too, such as one that held only a comment. Any action makes the
// body non-blank, even an {{if}} with empty branches.
bool IsBlank(const NodeList& body) {
  return std::all_of(body.begin(), body.end(), [](const Node& n) {
    const auto* text = std::get_if<TextNode>(&n.v);
    return text && std::all_of(text->text.begin(), text->text.end(), [](char c) {
      return c == ' ' || c == '\t' || c == '\r' || c == '\n';
    });
  });
}

// Recursive descent over the token list. Run() finds the definitions, ParseList() collects a body,
// and ParseAction() returns either a node or the ListEnd that closes the surrounding list. `depth`
// is handed down through blocks and parentheses alike and bounds the recursion. References to
// tokens stay valid throughout, because toks_ does not change after construction.
class Parser {
 public:
  // `tokens` must end with an eof token, because Peek() and Next() do no bounds check.
  Parser(Tree& tree, std::vector<Token> tokens) : tree_(tree), toks_(std::move(tokens)) {}

  Result<void> Run() {
    for (;;) {
      const Token& t = Next();
      if (t.kind == TokenKind::eof) return {};
      if (t.kind == TokenKind::text) continue;
      if (Peek().kind == TokenKind::ident && Peek().text == "define") {
        Next();
        if (auto r = ParseDefine(t.line); !r) return r;
        continue;
      }
      // The node is dropped, but parsing it still reports syntax errors and unknown helpers
      // outside definitions. {{define}} is taken above, so ParseAction() meets one only inside
      // another block.
      auto action = ParseAction(t.line, 0);
      if (!action) return Fail(std::move(action.error()));
      if (const auto* end = std::get_if<ListEnd>(&*action)) return Fail(Stray(*end));
    }
  }

 private:
  enum class EndKind { eof, end, else_, else_if };
  // What ended a list. It is passed up as a result and not as an error, because only the caller
  // knows whether an {{else}} or the end of input is allowed at that point.
  struct ListEnd {
    EndKind kind;
    int line;
    Pipeline cond;  // of an {{else if}}
  };
  using Action = std::variant<Node, ListEnd>;

  const Token& Peek() const { return toks_[pos_]; }
  const Token& Next() {
    const Token& t = toks_[pos_];
    // Stays on eof, so reading on at the end of input keeps returning it and never leaves the
    // vector.
    if (t.kind != TokenKind::eof) ++pos_;
    return t;
  }
  Error Err(int line, std::string_view what) const { return TemplateError(tree_.name, line, what); }
  Error Unexpected(const Token& t, std::string_view where) const {
    return Err(t.line, fmt::format("unexpected {} in {}", TokenName(t), where));
  }
  Error Stray(const ListEnd& end) const {
    return Err(end.line, end.kind == EndKind::end ? "unexpected {{end}}" : "unexpected {{else}}");
  }

  Result<void> ExpectClose(std::string_view where) {
    if (Peek().kind != TokenKind::close) return Fail(Unexpected(Peek(), where));
    Next();
    return {};
  }

  Result<void> ParseDefine(int line) {
    const Token& name = Next();
    const auto* text = std::get_if<std::string>(&name.value.v);
    // Both quoted and raw strings are accepted. A number is a literal too, but its value is not a
    // string, so it is refused.
    if (name.kind != TokenKind::literal || !text) return Fail(Unexpected(name, "{{define}}"));
    if (auto r = ExpectClose("{{define}}"); !r) return r;
    Definition def;
    def.line = line;
    auto end = ParseList(def.body, 1);
    if (!end) return Fail(std::move(end.error()));
    // The end of input is reported at the line of the {{define}}, which is where the unclosed
    // block can be found.
    if (end->kind == EndKind::eof) {
      return Fail(Err(line, fmt::format("unclosed {{{{define \"{}\"}}}}", *text)));
    }
    if (end->kind != EndKind::end) return Fail(Stray(*end));
    // Must be set before Register(), which decides by this flag which definition wins.
    def.empty = IsBlank(def.body);
    return Register(*text, std::move(def));
  }

  // An empty definition is a default: a later non-empty one replaces it, and it never
  // replaces a non-empty one.
  Result<void> Register(const std::string& name, Definition def) {
    // A name seen for the first time gets a default Definition, then overwritten. Blank followed
    // by full keeps the full one, full followed by blank also keeps the full one, and two full
    // ones fail. Of two blank ones the later stays.
    auto [it, inserted] = tree_.defs.try_emplace(name);
    if (inserted || it->second.empty) {
      it->second = std::move(def);
    } else if (!def.empty) {
      return Fail(Err(def.line, fmt::format("two non-empty definitions of \"{}\" (the first at line {})",
                                            name, it->second.line)));
    }
    return {};
  }

  // Text and actions up to the {{end}} or {{else}} that closes them, or the end of input.
  Result<ListEnd> ParseList(NodeList& out, int depth) {
    for (;;) {
      const Token& t = Next();
      // Not an error here: the caller names the block that was left open and the line where it
      // began.
      if (t.kind == TokenKind::eof) return ListEnd{EndKind::eof, t.line, {}};
      if (t.kind == TokenKind::text) {
        out.push_back({t.line, TextNode{t.text}});
        continue;
      }
      auto action = ParseAction(t.line, depth);
      if (!action) return Fail(std::move(action.error()));
      if (auto* end = std::get_if<ListEnd>(&*action)) return std::move(*end);
      out.push_back(std::move(std::get<Node>(*action)));
    }
  }

  // After "{{".
  Result<Action> ParseAction(int line, int depth) {
    // Only an identifier in first place can be a keyword here; the reference stays usable after
    // Next().
    const Token& t = Peek();
    if (t.kind == TokenKind::ident && IsKeyword(t.text)) {
      Next();
      if (t.text == "define") return Fail(Err(line, "{{define}} inside a definition"));
      if (t.text == "end") {
        if (auto r = ExpectClose("{{end}}"); !r) return Fail(std::move(r.error()));
        return ListEnd{EndKind::end, line, {}};
      }
      if (t.text == "else") return ParseElse(line, depth);
      if (t.text == "if") {
        auto cond = ParsePipeline(depth);
        if (!cond) return Fail(std::move(cond.error()));
        if (auto r = ExpectClose("{{if}}"); !r) return Fail(std::move(r.error()));
        return ParseIf(line, std::move(*cond), depth);
      }
      // Reached for "template" only because every other keyword has returned above. A keyword
      // added to kKeywords needs its own branch before this line, or it would be parsed as an
      // inclusion.
      return ParseInclude(line, depth);
    }
    auto pipe = ParsePipeline(depth);
    if (!pipe) return Fail(std::move(pipe.error()));
    if (auto r = ExpectClose("command"); !r) return Fail(std::move(r.error()));
    return Node{line, ValueNode{std::move(*pipe)}};
  }

  // Does not parse the branch itself. It hands the kind, and the condition of an {{else if}}, up
  // through ParseList() to the ParseIf() that owns the block.
  Result<Action> ParseElse(int line, int depth) {
    if (Peek().kind == TokenKind::ident && Peek().text == "if") {
      Next();
      auto cond = ParsePipeline(depth);
      if (!cond) return Fail(std::move(cond.error()));
      if (auto r = ExpectClose("{{else if}}"); !r) return Fail(std::move(r.error()));
      return ListEnd{EndKind::else_if, line, std::move(*cond)};
    }
    if (auto r = ExpectClose("{{else}}"); !r) return Fail(std::move(r.error()));
    return ListEnd{EndKind::else_, line, {}};
  }

  // After "{{if pipeline}}": the branches up to the closing {{end}}. An {{else if}} is an
  // {{if}} inside the else branch that shares the outer {{end}}.
  Result<Action> ParseIf(int line, Pipeline cond, int depth) {
    if (depth >= kMaxNesting) return Fail(Err(line, "{{if}} nested too deeply"));
    IfNode node{std::move(cond), {}, {}};
    auto end = ParseList(node.then, depth + 1);
    if (!end) return Fail(std::move(end.error()));
    if (end->kind == EndKind::else_if) {
      // The inner call consumes the shared {{end}}, so this one must return without looking for
      // another. Each link of the chain adds one level of depth.
      auto inner = ParseIf(end->line, std::move(end->cond), depth + 1);
      if (!inner) return inner;
      node.otherwise.push_back(std::move(std::get<Node>(*inner)));
      return Node{line, std::move(node)};
    }
    if (end->kind == EndKind::else_) {
      // Reuses `end`, so the check for the end of input below covers both branches.
      end = ParseList(node.otherwise, depth + 1);
      if (!end) return Fail(std::move(end.error()));
      if (end->kind == EndKind::else_ || end->kind == EndKind::else_if) {
        return Fail(Err(end->line, "{{else}} after {{else}}"));
      }
    }
    if (end->kind == EndKind::eof) return Fail(Err(line, "unclosed {{if}}"));
    return Node{line, std::move(node)};
  }

  // After "{{template": a quoted name and an optional pipeline for its data.
  Result<Action> ParseInclude(int line, int depth) {
    const Token& name = Next();
    const auto* text = std::get_if<std::string>(&name.value.v);
    if (name.kind != TokenKind::literal || !text) return Fail(Unexpected(name, "{{template}}"));
    IncludeNode node{*text, false, {}};
    // has_arg records that a pipeline was given at all; without it the executor passes an empty
    // value and ignores `arg`.
    if (Peek().kind != TokenKind::close) {
      auto arg = ParsePipeline(depth);
      if (!arg) return Fail(std::move(arg.error()));
      node.has_arg = true;
      node.arg = std::move(*arg);
    }
    if (auto r = ExpectClose("{{template}}"); !r) return Fail(std::move(r.error()));
    return Node{line, std::move(node)};
  }

  Result<Pipeline> ParsePipeline(int depth) {
    // Blocks and parentheses draw on the same count. A definition's body has depth 1, so the 99th
    // nested {{if}} has depth 99 and its body depth 100: text is still accepted there, but a value
    // such as {{.X}} is refused.
    if (depth >= kMaxNesting) return Fail(Err(Peek().line, "expression nested too deeply"));
    Pipeline pipe;
    for (;;) {
      const int line = Peek().line;
      auto cmd = ParseCommand(depth);
      if (!cmd) return Fail(std::move(cmd.error()));
      // The result of the stage before can only be passed on as an argument, and a plain operand
      // takes none. The first command may be either.
      if (!pipe.commands.empty() && !cmd->helper) {
        return Fail(Err(line, "only a helper call can follow \"|\""));
      }
      pipe.commands.push_back(std::move(*cmd));
      // Leaves the ending token in place; the caller checks whether it is the closing braces or
      // parenthesis it needs.
      if (Peek().kind != TokenKind::pipe) return pipe;
      Next();
    }
  }

  // Reads up to a token that ends a command, without consuming it. A name in first place is the
  // helper to call; names further on go to ParseOperand(). For helpers f and g, `f g .A` calls f
  // with the result of g and the value of .A.
  Result<Command> ParseCommand(int depth) {
    Command cmd;
    const int line = Peek().line;
    for (;;) {
      const Token& t = Peek();
      if (t.kind == TokenKind::close || t.kind == TokenKind::rparen ||
          t.kind == TokenKind::pipe || t.kind == TokenKind::eof) {
        break;
      }
      if (cmd.args.empty() && !cmd.helper && t.kind == TokenKind::ident && !IsConstant(t.text)) {
        auto helper = LookUp(t);
        if (!helper) return Fail(std::move(helper.error()));
        Next();
        cmd.helper = *helper;
        cmd.helper_name = t.text;
        continue;
      }
      auto operand = ParseOperand(depth);
      if (!operand) return Fail(std::move(operand.error()));
      cmd.args.push_back(std::move(*operand));
    }
    // Catches `{{}}`, `()` and a missing stage on either side of "|". Together with the next check
    // it gives the executor its guarantee that a command without a helper has exactly one
    // argument.
    if (!cmd.helper && cmd.args.empty()) return Fail(Err(line, "missing value for command"));
    if (!cmd.helper && cmd.args.size() > 1) {
      return Fail(Err(line, "only a helper call takes arguments"));
    }
    return cmd;
  }

  // These names are tested before the helper table, so a helper called "true" is never found.
  static bool IsConstant(std::string_view s) { return s == "true" || s == "false" || s == "nil"; }

  // Returns a pointer into tree_.helpers that the commands keep. The table must therefore stay
  // unchanged, and the tree must stay where it is, for as long as the parsed commands are used.
  Result<const TemplateHelper*> LookUp(const Token& t) const {
    if (IsKeyword(t.text)) return Fail(Unexpected(t, "command"));
    auto it = tree_.helpers.find(t.text);
    if (it == tree_.helpers.end()) {
      return Fail(Err(t.line, fmt::format("function \"{}\" not defined", t.text)));
    }
    return &it->second;
  }

  Result<Operand> ParseOperand(int depth) {
    const Token& t = Next();
    switch (t.kind) {
      case TokenKind::literal: return Operand{t.value};
      case TokenKind::dot: return Operand{Operand::Dot{}};
      case TokenKind::field: {
        Operand::Field field;
        std::string_view rest = t.text;
        while (!rest.empty()) {
          const auto dot = rest.find('.');
          // Splits at the dots: "A.B" gives "A" with "B" left, then "B" with nothing left. The
          // lexer lets no empty name through.
          field.path.emplace_back(rest.substr(0, dot));
          rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
        }
        return Operand{std::move(field)};
      }
      case TokenKind::ident: {
        if (t.text == "true") return Operand{TemplateValue(true)};
        if (t.text == "false") return Operand{TemplateValue(false)};
        if (t.text == "nil") return Operand{TemplateValue()};
        // A helper named as an argument is called without arguments.
        auto helper = LookUp(t);
        if (!helper) return Fail(std::move(helper.error()));
        auto pipe = std::make_shared<Pipeline>();
        pipe->commands.push_back(Command{*helper, t.text, {}});
        return Operand{std::move(pipe)};
      }
      case TokenKind::lparen: {
        // Recursion through parentheses happens here, so the depth goes up by one and
        // ParsePipeline() refuses it at the limit.
        auto inner = ParsePipeline(depth + 1);
        if (!inner) return Fail(std::move(inner.error()));
        if (Peek().kind != TokenKind::rparen) return Fail(Unexpected(Peek(), "parenthesised pipeline"));
        Next();
        return Operand{std::make_shared<const Pipeline>(std::move(*inner))};
      }
      default: return Fail(Unexpected(t, "operand"));
    }
  }

  Tree& tree_;
  // Never changed after construction; the parse functions hold references into it.
  std::vector<Token> toks_;
  std::size_t pos_ = 0;
};

}  // namespace
}  // namespace template_detail

// All or nothing: on an error the half-built tree is dropped and only the error comes back. The
// name is stored first because lexer and parser errors quote it. The helpers must be in their
// final place before parsing, since commands keep pointers to them.
Result<TemplateSet> TemplateSet::Parse(std::string name, std::string_view text,
                                       TemplateHelpers helpers) {
  auto tree = std::make_shared<template_detail::Tree>();
  tree->name = std::move(name);
  tree->helpers = std::move(helpers);
  auto tokens = template_detail::LexTemplate(tree->name, text);
  if (!tokens) return Fail(std::move(tokens.error()));
  if (auto r = template_detail::Parser(*tree, std::move(*tokens)).Run(); !r) {
    return Fail(std::move(r.error()));
  }
  TemplateSet set;
  set.tree_ = std::move(tree);
  return set;
}

}  // namespace mv
