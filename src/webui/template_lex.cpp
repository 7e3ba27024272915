/*
 * Turns template source into a flat token list in one forward pass. Run() alternates between
 * LexText(), which takes everything up to the next "{{", and LexAction(), which takes one action
 * up to its "}}" or drops a comment. The two share the position, the line count and a flag that
 * carries a right trim marker over to the next piece of text. Any step that can cross a newline
 * must move through Advance(), or later errors would name the wrong line.
 */
#include "webui/template_lex.hpp"

#include "webui/template_tree.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace mv::template_detail {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsIdent(char c) { return IsIdentStart(c) || IsDigit(c); }

// Quotes printable ASCII and shows anything else as hex, such as "byte 0x07", so control bytes and
// pieces of UTF-8 sequences stay out of messages. The cast keeps bytes above 0x7f from being
// negative where char is signed.
std::string Describe(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return fmt::format("\"{}\"", c);
  return fmt::format("byte 0x{:02x}", u);
}

class Lexer {
 public:
  Lexer(std::string_view set, std::string_view in) : set_(set), in_(in) {}

  // Each action either ends with its close token or fails, so the parser sees open and close in
  // pairs. The input is used up once; a Lexer cannot be run again.
  Result<std::vector<Token>> Run() {
    while (pos_ < in_.size()) {
      LexText();
      if (pos_ < in_.size()) {
        if (auto r = LexAction(); !r) return mv::Fail(std::move(r.error()));
      }
    }
    out_.push_back({TokenKind::eof, line_, {}, {}});
    return std::move(out_);
  }

 private:
  bool At(std::string_view s) const { return in_.substr(pos_).starts_with(s); }
  // "{{- " at `at`: the text before the action loses its trailing white space.
  bool TrimMarkerAt(std::size_t at) const {
    // The white space after the dash is required: `{{- 3}}` trims and yields 3, while `{{-3}}` is
    // the number -3.
    return at + 3 < in_.size() && in_[at + 2] == '-' && IsSpace(in_[at + 3]);
  }

  // The caller must make sure that `n` characters remain.
  void Advance(std::size_t n) {
    line_ += static_cast<int>(std::count(in_.begin() + pos_, in_.begin() + pos_ + n, '\n'));
    pos_ += n;
  }

  void LexText() {
    std::size_t end = in_.find("{{", pos_);
    if (end == std::string_view::npos) end = in_.size();
    std::string_view text = in_.substr(pos_, end - pos_);
    // Taken before advancing and trimming, so a text token carries the line where the piece began,
    // even if its leading newlines are trimmed away.
    const int line = line_;
    Advance(text.size());
    if (trim_next_) {
      while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
      // Cleared even if the text is empty, so a marker affects only the piece directly after its
      // action.
      trim_next_ = false;
    }
    if (end < in_.size() && TrimMarkerAt(end)) {
      while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
    }
    // Text that is empty, or becomes so by trimming, gives no token.
    if (!text.empty()) out_.push_back({TokenKind::text, line, std::string(text), {}});
  }

  Result<void> LexAction() {
    const int start = line_;
    const bool trimmed = TrimMarkerAt(pos_);
    // A trim marker is four characters, "{{-" and one white space; a plain opening is two.
    Advance(trimmed ? 4 : 2);
    if (At("/*")) return LexComment(start);
    out_.push_back({TokenKind::open, start, {}, {}});
    for (;;) {
      const std::size_t before = pos_;
      while (pos_ < in_.size() && IsSpace(in_[pos_])) Advance(1);
      if (pos_ >= in_.size()) return std::unexpected(TemplateError(set_, start, "unclosed action"));
      // Tested before LexToken(), which would refuse the dash. The `pos_ > before` part demands
      // white space in front of the marker, so `{{.A -}}` trims and `{{.A-}}` is an error.
      if (pos_ > before && At("-}}")) {
        Advance(3);
        trim_next_ = true;
        out_.push_back({TokenKind::close, line_, {}, {}});
        return {};
      }
      if (At("}}")) {
        Advance(2);
        out_.push_back({TokenKind::close, line_, {}, {}});
        return {};
      }
      if (auto r = LexToken(); !r) return r;
    }
  }

  Result<void> LexComment(int start) {
    const std::size_t end = in_.find("*/", pos_ + 2);
    if (end == std::string_view::npos) {
      return std::unexpected(TemplateError(set_, start, "unclosed comment"));
    }
    Advance(end + 2 - pos_);
    // Looks ahead without moving, because white space after the comment is accepted only in front
    // of "-}}".
    std::size_t p = pos_;
    while (p < in_.size() && IsSpace(in_[p])) ++p;
    if (p > pos_ && in_.substr(p).starts_with("-}}")) {
      Advance(p + 3 - pos_);
      trim_next_ = true;
      return {};
    }
    if (At("}}")) {
      Advance(2);
      return {};
    }
    return std::unexpected(TemplateError(set_, line_, "comment ends before closing delimiter"));
  }

  Result<void> LexToken() {
    const char c = in_[pos_];
    const char next = pos_ + 1 < in_.size() ? in_[pos_ + 1] : '\0';
    switch (c) {
      case '|': return Single(TokenKind::pipe);
      case '(': return Single(TokenKind::lparen);
      case ')': return Single(TokenKind::rparen);
      case '"': return LexQuoted();
      case '`': return LexRaw();
      default: break;
    }
    // A dot starts a field only in front of a letter or underscore. Otherwise it is the dot token,
    // so `.5` gives a dot and then the number 5. A sign needs a digit after it to start a number.
    if (c == '.' && IsIdentStart(next)) return LexField();
    if (c == '.') return Single(TokenKind::dot);
    if (IsDigit(c) || ((c == '-' || c == '+') && IsDigit(next))) return LexNumber();
    if (IsIdentStart(c)) {
      std::size_t end = pos_;
      while (end < in_.size() && IsIdent(in_[end])) ++end;
      out_.push_back({TokenKind::ident, line_, std::string(in_.substr(pos_, end - pos_)), {}});
      pos_ = end;
      return {};
    }
    return std::unexpected(
        TemplateError(set_, line_, fmt::format("unexpected {} in action", Describe(c))));
  }

  // Moves pos_ directly, which is fine because the characters sent here are never newlines.
  Result<void> Single(TokenKind kind) {
    out_.push_back({kind, line_, std::string(1, in_[pos_]), {}});
    ++pos_;
    return {};
  }

  // Takes the longest chain: `.A.B` becomes the text "A.B". A dot without a name after it is left
  // for the next token.
  Result<void> LexField() {
    std::size_t end = pos_;
    while (end < in_.size() && in_[end] == '.' && end + 1 < in_.size() &&
           IsIdentStart(in_[end + 1])) {
      ++end;
      while (end < in_.size() && IsIdent(in_[end])) ++end;
    }
    out_.push_back({TokenKind::field, line_, std::string(in_.substr(pos_ + 1, end - pos_ - 1)), {}});
    pos_ = end;
    return {};
  }

  // First takes everything that could belong to a number, then converts it whole, so `12ab` is one
  // bad number and not 12 followed by a name. A sign inside is taken only after e or E: `1e-5` is
  // one token, `1-2` is two.
  Result<void> LexNumber() {
    std::size_t end = pos_ + 1;
    while (end < in_.size()) {
      const char c = in_[end];
      const bool exponent_sign = (c == '+' || c == '-') && (in_[end - 1] == 'e' || in_[end - 1] == 'E');
      if (!IsIdent(c) && c != '.' && !exponent_sign) break;
      ++end;
    }
    std::string_view text = in_.substr(pos_, end - pos_);
    // std::from_chars accepts a leading minus but not a plus.
    std::string_view digits = text.front() == '+' ? text.substr(1) : text;
    Token t{TokenKind::literal, line_, std::string(text), {}};
    std::int64_t i = 0;
    double d = 0;
    const char* last = digits.data() + digits.size();
    // Integer first, and only if it uses every character: `12` is an int64, while `1.5` stops at
    // the dot and is read again as a double. An integer too large for int64 also ends up as a
    // double.
    if (auto [p, ec] = std::from_chars(digits.data(), last, i); ec == std::errc() && p == last) {
      t.value = i;
    } else if (auto [q, ec2] = std::from_chars(digits.data(), last, d);
               ec2 == std::errc() && q == last) {
      t.value = d;
    } else {
      return std::unexpected(
          TemplateError(set_, line_, fmt::format("bad number syntax: \"{}\"", text)));
    }
    out_.push_back(std::move(t));
    pos_ = end;
    return {};
  }

  Result<void> LexQuoted() {
    std::string s;
    std::size_t p = pos_ + 1;
    for (;;) {
      // A quoted string cannot span lines, which is why pos_ can be set below without counting
      // newlines.
      if (p >= in_.size() || in_[p] == '\n') {
        return std::unexpected(TemplateError(set_, line_, "unterminated quoted string"));
      }
      const char c = in_[p++];
      if (c == '"') break;
      if (c != '\\') {
        s += c;
        continue;
      }
      // A backslash at the very end of the input gives '\0' here and fails as an unknown escape.
      const char e = p < in_.size() ? in_[p++] : '\0';
      switch (e) {
        case '\\': s += '\\'; break;
        case '"': s += '"'; break;
        case '\'': s += '\''; break;
        case 'n': s += '\n'; break;
        case 't': s += '\t'; break;
        case 'r': s += '\r'; break;
        default:
          return std::unexpected(
              TemplateError(set_, line_, fmt::format("unknown escape \\{} in string", Describe(e))));
      }
    }
    // `text` keeps the source spelling with its quotes, for messages; `value` holds the decoded
    // string.
    out_.push_back({TokenKind::literal, line_, std::string(in_.substr(pos_, p - pos_)), std::move(s)});
    pos_ = p;
    return {};
  }

  Result<void> LexRaw() {
    const std::size_t end = in_.find('`', pos_ + 1);
    if (end == std::string_view::npos) {
      return std::unexpected(TemplateError(set_, line_, "unterminated raw string"));
    }
    std::string s(in_.substr(pos_ + 1, end - pos_ - 1));
    // Backslashes and newlines are kept as they are. The token is pushed before Advance() so that
    // it carries the line of its opening backquote.
    out_.push_back({TokenKind::literal, line_, std::string(in_.substr(pos_, end + 1 - pos_)), s});
    Advance(end + 1 - pos_);
    return {};
  }

  std::string_view set_;
  std::string_view in_;
  std::size_t pos_ = 0;
  int line_ = 1;
  // Set by an action or comment that ended with "-}}", and used by the next LexText().
  bool trim_next_ = false;
  std::vector<Token> out_;
};

}  // namespace

Result<std::vector<Token>> LexTemplate(std::string_view set, std::string_view input) {
  return Lexer(set, input).Run();
}

}  // namespace mv::template_detail
