// Splits template source into text pieces and the tokens of its {{ }} actions. Trim markers
// ("{{- " and " -}}") are applied here and comments ({{/* ... */}}) dropped, so the parser
// sees neither.
#pragma once

#include "webui/template.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace mv::template_detail {

enum class TokenKind {
  text,    // literal text outside actions
  open,    // {{
  close,   // }}
  ident,   // a keyword or a helper name
  literal, // a quoted string or a number, in `value`
  dot,     // .
  field,   // .Name or .A.B; `text` holds the chain without the leading dot
  pipe,    // |
  lparen,
  rparen,
  eof,
};

struct Token {
  TokenKind kind = TokenKind::eof;
  int line = 0;
  std::string text;
  TemplateValue value;
};

// The tokens of `input`, ending with one `eof`; errors name `set` and the line.
Result<std::vector<Token>> LexTemplate(std::string_view set, std::string_view input);

}  // namespace mv::template_detail
