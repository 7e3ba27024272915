#include "webui/html_context.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace mv {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAlnum(char c) { return IsAlpha(c) || (c >= '0' && c <= '9'); }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsJsIdent(char c) { return IsAlnum(c) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80; }

// Names longer than any that matters to us are cut, so a hostile page cannot grow them.
constexpr std::size_t kMaxName = 32;

void AppendLower(std::string& s, char c) {
  if (s.size() < kMaxName) s += Lower(c);
}

AttrKind KindOf(std::string_view name) {
  if (name.starts_with("xmlns")) return AttrKind::url;
  if (auto colon = name.find(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
  if (name.starts_with("on")) return AttrKind::js;
  if (name == "style") return AttrKind::css;
  if (name == "srcdoc") return AttrKind::html;
  static constexpr std::array<std::string_view, 17> kUrlAttrs = {
      "action",  "archive", "background", "cite",     "classid", "codebase",
      "data",    "formaction", "href",    "icon",     "longdesc", "manifest",
      "ping",    "poster",  "profile",    "srcset",   "usemap"};
  if (std::find(kUrlAttrs.begin(), kUrlAttrs.end(), name) != kUrlAttrs.end()) return AttrKind::url;
  if (name.find("src") != std::string_view::npos || name.find("uri") != std::string_view::npos ||
      name.find("url") != std::string_view::npos) {
    return AttrKind::url;
  }
  return AttrKind::plain;
}

// The character an entity inside an attribute stands for, or -1 when we leave it as written.
// Numeric references and the five named ones that matter to JavaScript's quoting.
long DecodeEntity(std::string_view ent, bool terminated) {
  std::string_view body = ent.substr(1);  // after '&'
  if (body.starts_with('#')) {
    body.remove_prefix(1);
    int base = 10;
    if (!body.empty() && (body[0] == 'x' || body[0] == 'X')) {
      base = 16;
      body.remove_prefix(1);
    }
    long code = 0;
    auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), code, base);
    if (body.empty() || ec != std::errc() || p != body.data() + body.size()) return -1;
    return (code <= 0 || code > 0x10ffff) ? 0xfffd : code;
  }
  static constexpr std::array<std::pair<std::string_view, char>, 8> kLegacy = {
      {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'},
       {"AMP", '&'}, {"LT", '<'}, {"GT", '>'}, {"QUOT", '"'}}};
  for (auto [name, c] : kLegacy) {
    if (body == name) return c;
  }
  if (terminated && body == "apos") return '\'';
  return -1;
}

void AppendUtf8(std::string& out, long cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

bool IsRegexpKeyword(std::string_view w) {
  static constexpr std::array<std::string_view, 14> kWords = {
      "return", "typeof", "instanceof", "in", "of", "new", "delete",
      "void",   "throw",  "case",       "do", "else", "yield", "await"};
  return std::find(kWords.begin(), kWords.end(), w) != kWords.end();
}

}  // namespace

AttrKind HtmlContext::attr_kind() const {
  return state_ == HtmlState::before_value ? KindOf(attr_name_) : attr_kind_;
}

void HtmlContext::Feed(std::string_view written) {
  for (char c : written) step(c);
}

void HtmlContext::step(char c) {
  const bool refs = state_ == HtmlState::text || state_ == HtmlState::rcdata ||
                    state_ == HtmlState::attr_value;
  switch (state_) {
    case HtmlState::text: stepText(c); break;
    case HtmlState::tag_open: stepTagOpen(c); break;
    case HtmlState::end_tag_open: stepEndTagOpen(c); break;
    case HtmlState::tag_name:
      if (IsSpace(c) || c == '/') {
        state_ = HtmlState::tag;
      } else if (c == '>') {
        endOfTag();
      } else {
        AppendLower(tag_, c);
      }
      break;
    case HtmlState::tag:
    case HtmlState::attr_name:
    case HtmlState::after_attr_name:
    case HtmlState::before_value: stepTag(c); break;
    case HtmlState::attr_value: stepAttrValue(c); break;
    case HtmlState::markup_open: stepMarkupOpen(c); break;
    case HtmlState::comment:
      if (c == '-') {
        ++dashes_;
      } else if (c == '>' && dashes_ >= 2) {
        state_ = HtmlState::text;
      } else if (c != '!' || dashes_ < 2) {  // "--!>" closes a comment too
        dashes_ = 0;
      }
      break;
    case HtmlState::declaration:
      if (c == '>') state_ = HtmlState::text;
      break;
    case HtmlState::rcdata:
    case HtmlState::style: stepRawText(c); break;
    case HtmlState::script:
      stepRawText(c);
      if (state_ == HtmlState::script) stepJs(c);
      break;
  }
  if (refs) {
    trackCharRef(c);
  } else {
    char_ref_open_ = false;
  }
}

void HtmlContext::trackCharRef(char c) {
  if (c == '&') {
    char_ref_open_ = true;
  } else if (!IsAlnum(c) && c != '#') {
    char_ref_open_ = false;
  }
}

void HtmlContext::stepText(char c) {
  if (c == '<') state_ = HtmlState::tag_open;
}

void HtmlContext::stepTagOpen(char c) {
  if (IsAlpha(c)) {
    state_ = HtmlState::tag_name;
    tag_.assign(1, Lower(c));
    end_tag_ = false;
  } else if (c == '/') {
    state_ = HtmlState::end_tag_open;
  } else if (c == '!') {
    state_ = HtmlState::markup_open;
    dashes_ = 0;
  } else if (c == '?') {
    state_ = HtmlState::declaration;
  } else {
    state_ = HtmlState::text;
    stepText(c);
  }
}

void HtmlContext::stepEndTagOpen(char c) {
  if (IsAlpha(c)) {
    state_ = HtmlState::tag_name;
    tag_.assign(1, Lower(c));
    end_tag_ = true;
  } else {
    state_ = c == '>' ? HtmlState::text : HtmlState::declaration;
  }
}

void HtmlContext::stepMarkupOpen(char c) {
  if (c == '-' && dashes_ == 0) {
    dashes_ = 1;
  } else if (c == '-') {
    // "<!-->" and "<!--->" close at once, as browsers read them.
    state_ = HtmlState::comment;
    dashes_ = 2;
  } else {
    state_ = c == '>' ? HtmlState::text : HtmlState::declaration;
  }
}

void HtmlContext::stepTag(char c) {
  const bool space = IsSpace(c);
  switch (state_) {
    case HtmlState::tag:
      if (c == '>') {
        endOfTag();
      } else if (!space && c != '/') {
        state_ = HtmlState::attr_name;
        attr_name_.assign(1, Lower(c));
      }
      break;
    case HtmlState::attr_name:
      if (space) {
        state_ = HtmlState::after_attr_name;
      } else if (c == '/') {
        state_ = HtmlState::tag;
      } else if (c == '>') {
        endOfTag();
      } else if (c == '=') {
        state_ = HtmlState::before_value;
      } else {
        AppendLower(attr_name_, c);
      }
      break;
    case HtmlState::after_attr_name:
      if (c == '/') {
        state_ = HtmlState::tag;
      } else if (c == '=') {
        state_ = HtmlState::before_value;
      } else if (c == '>') {
        endOfTag();
      } else if (!space) {
        state_ = HtmlState::attr_name;
        attr_name_.assign(1, Lower(c));
      }
      break;
    case HtmlState::before_value:
      if (c == '"') {
        startValue(AttrDelim::double_quote);
      } else if (c == '\'') {
        startValue(AttrDelim::single_quote);
      } else if (c == '>') {
        endOfTag();
      } else if (!space) {
        startValue(AttrDelim::none);
        stepAttrValue(c);
      }
      break;
    default: break;
  }
}

void HtmlContext::startValue(AttrDelim delim) {
  state_ = HtmlState::attr_value;
  delim_ = delim;
  attr_kind_ = KindOf(attr_name_);
  url_part_ = UrlPart::start;
  entity_.clear();
  js_ = JsState::code;
  js_escaped_ = false;
  js_regexp_allowed_ = true;
  js_last_ = js_prev_ = 0;
  js_in_word_ = false;
  js_word_.clear();
}

void HtmlContext::stepAttrValue(char c) {
  const bool ends = (delim_ == AttrDelim::double_quote && c == '"') ||
                    (delim_ == AttrDelim::single_quote && c == '\'') ||
                    (delim_ == AttrDelim::none && (IsSpace(c) || c == '>'));
  if (ends) {
    if (attr_kind_ == AttrKind::js && !entity_.empty()) flushEntity(c);
    state_ = HtmlState::tag;
    if (c == '>') endOfTag();
    return;
  }
  if (attr_kind_ == AttrKind::url) {
    if (c == '?' || c == '#') {
      url_part_ = UrlPart::query;
    } else if (url_part_ == UrlPart::start) {
      url_part_ = UrlPart::path;
    }
  } else if (attr_kind_ == AttrKind::js) {
    feedJsAttr(c);
  }
}

void HtmlContext::feedJsAttr(char c) {
  if (!entity_.empty()) {
    if ((IsAlnum(c) || c == '#') && entity_.size() < kMaxName) {
      entity_ += c;
      return;
    }
    if (flushEntity(c)) return;
  }
  if (c == '&') {
    entity_.assign(1, '&');
    return;
  }
  stepJs(c);
}

bool HtmlContext::flushEntity(char next) {
  std::string raw = std::move(entity_);
  entity_.clear();
  const bool terminated = next == ';';
  const bool numeric = raw.size() > 1 && raw[1] == '#';
  // A named reference without ";" stays as written when a letter, digit or "=" follows.
  const bool decodable = terminated || numeric || !(IsAlnum(next) || next == '=');
  const long cp = decodable ? DecodeEntity(raw, terminated) : -1;
  if (cp < 0) {
    for (char d : raw) stepJs(d);
    return false;
  }
  std::string decoded;
  AppendUtf8(decoded, cp);
  for (char d : decoded) stepJs(d);
  return terminated;
}

void HtmlContext::stepRawText(char c) {
  const std::size_t want = 2 + tag_.size();
  if (raw_match_ == want) {
    raw_match_ = 0;
    if (IsSpace(c) || c == '/' || c == '>') {
      end_tag_ = true;
      state_ = HtmlState::tag;
      stepTag(c);
      return;
    }
  }
  if (raw_match_ == 0 || c == '<') {
    raw_match_ = c == '<' ? 1 : 0;
  } else if (raw_match_ == 1) {
    raw_match_ = c == '/' ? 2 : 0;
  } else {
    raw_match_ = Lower(c) == tag_[raw_match_ - 2] ? raw_match_ + 1 : 0;
  }
}

void HtmlContext::endOfTag() {
  state_ = HtmlState::text;
  if (end_tag_) return;
  raw_match_ = 0;
  if (tag_ == "script") {
    state_ = HtmlState::script;
    js_ = JsState::code;
    js_escaped_ = false;
    js_regexp_allowed_ = true;
    js_last_ = js_prev_ = 0;
    js_in_word_ = false;
    js_word_.clear();
  } else if (tag_ == "style") {
    state_ = HtmlState::style;
  } else if (tag_ == "title" || tag_ == "textarea") {
    state_ = HtmlState::rcdata;
  }
}

bool HtmlContext::regexpMayFollow() const {
  const char c = js_last_;
  if (c == 0) return true;
  if (IsJsIdent(c)) return IsRegexpKeyword(js_word_);
  switch (c) {
    case ')':
    case ']':
    case '"':
    case '\'':
    case '`':
    case '.': return false;
    case '+':
    case '-': return js_prev_ != c;  // "x++ / 2" divides
    default: return true;
  }
}

void HtmlContext::stepJs(char c) {
  auto significant = [this](char s) {
    js_prev_ = js_last_;
    js_last_ = s;
  };
  if (js_escaped_) {
    js_escaped_ = false;
    return;
  }
  switch (js_) {
    case JsState::slash:
      if (c == '/') {
        js_ = JsState::line_comment;
        return;
      }
      if (c == '*') {
        js_ = JsState::block_comment;
        return;
      }
      if (js_regexp_allowed_) {
        js_ = JsState::regexp;
        stepJs(c);
        return;
      }
      js_ = JsState::code;
      significant('/');
      js_word_.clear();
      [[fallthrough]];
    case JsState::code:
      if (c == '"' || c == '\'' || c == '`') {
        js_ = c == '"' ? JsState::double_quote
                       : (c == '\'' ? JsState::single_quote : JsState::template_lit);
        js_in_word_ = false;
      } else if (c == '/') {
        js_regexp_allowed_ = regexpMayFollow();
        js_ = JsState::slash;
        js_in_word_ = false;
      } else if (IsSpace(c)) {
        js_in_word_ = false;
      } else if (IsJsIdent(c)) {
        if (!js_in_word_) js_word_.clear();
        if (js_word_.size() < kMaxName) js_word_ += c;
        js_in_word_ = true;
        significant(c);
      } else {
        js_in_word_ = false;
        js_word_.clear();
        significant(c);
      }
      return;
    case JsState::double_quote:
    case JsState::single_quote:
    case JsState::template_lit: {
      const char quote = js_ == JsState::double_quote ? '"' : (js_ == JsState::single_quote ? '\'' : '`');
      if (c == '\\') {
        js_escaped_ = true;
      } else if (c == quote) {
        js_ = JsState::code;
        js_word_.clear();
        significant(c);
      }
      return;
    }
    case JsState::line_comment:
      if (c == '\n' || c == '\r') js_ = JsState::code;
      return;
    case JsState::block_comment:
      if (c == '*') js_ = JsState::block_comment_star;
      return;
    case JsState::block_comment_star:
      if (c == '/') {
        js_ = JsState::code;
      } else if (c != '*') {
        js_ = JsState::block_comment;
      }
      return;
    case JsState::regexp:
      if (c == '\\') {
        js_escaped_ = true;
      } else if (c == '[') {
        js_ = JsState::regexp_class;
      } else if (c == '/') {
        // A regexp is a value: a "/" after it (and its flags) divides.
        js_ = JsState::code;
        js_word_.clear();
        significant(')');
      }
      return;
    case JsState::regexp_class:
      if (c == '\\') {
        js_escaped_ = true;
      } else if (c == ']') {
        js_ = JsState::regexp;
      }
      return;
  }
}

}  // namespace mv
