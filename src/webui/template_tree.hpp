// The parsed form of a template set, shared by the parser that builds it and the executor
// that runs it.
#pragma once

#include "webui/template.hpp"

#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace mv::template_detail {

struct Pipeline;

// One argument of a command: `.`, a field chain `.A.B`, a constant, or a nested pipeline
// (a parenthesised one, or a helper named without arguments).
struct Operand {
  struct Dot {};
  struct Field {
    std::vector<std::string> path;
  };
  std::variant<Dot, Field, TemplateValue, std::shared_ptr<const Pipeline>> v;
};

// A helper call with its arguments, or (helper == nullptr) a single operand.
struct Command {
  const TemplateHelper* helper = nullptr;
  std::string helper_name;
  std::vector<Operand> args;
};

// Commands joined by `|`: each result is the last argument of the next call.
struct Pipeline {
  std::vector<Command> commands;
};

struct Node;
using NodeList = std::vector<Node>;

struct TextNode {
  std::string text;
};
struct ValueNode {
  Pipeline pipe;
};
struct IfNode {
  Pipeline cond;
  NodeList then;
  NodeList otherwise;
};
struct IncludeNode {
  std::string name;
  bool has_arg = false;
  Pipeline arg;
};

struct Node {
  int line = 0;
  std::variant<TextNode, ValueNode, IfNode, IncludeNode> v;
};

struct Definition {
  NodeList body;
  int line = 0;
  // Only white space: a default that a later non-empty definition replaces.
  bool empty = true;
};

struct Tree {
  std::string name;
  TemplateHelpers helpers;  // commands point into this table
  std::map<std::string, Definition, std::less<>> defs;
};

// "template: <set>: <line>: <what>", the form of every parse and execution error.
Error TemplateError(std::string_view set, int line, std::string_view what);

}  // namespace mv::template_detail
