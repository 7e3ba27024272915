#include "webui/html_escape.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace mv {
namespace {

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool IsHex(char c) { return IsAlnum(c) && (c <= '9' || (c | 0x20) <= 'f'); }
bool IsUnreserved(char c) { return IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD for NUL

void AppendCharRef(std::string& out, char c) {
  fmt::format_to(std::back_inserter(out), "&#{};", static_cast<unsigned char>(c));
}

void AppendPercent(std::string& out, char c) {
  fmt::format_to(std::back_inserter(out), "%{:02X}", static_cast<unsigned char>(c));
}

std::string Number(double d) {
  char buf[32];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return ec == std::errc() ? std::string(buf, p) : std::string();
}

// Calls f(code unit) for U+2028 and U+2029, which end a line in JavaScript, and f(byte) else.
template <class F>
void ForEachJsUnit(std::string_view s, F f) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s.substr(i, 2) == "\xe2\x80" && i + 2 < s.size() &&
        (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
      f(s[i + 2] == '\xa8' ? 0x2028u : 0x2029u);
      i += 2;
      continue;
    }
    f(static_cast<unsigned char>(s[i]));
  }
}

Result<std::string> EscapeJs(const HtmlContext& ctx, const TemplateValue& v) {
  switch (ctx.js_state()) {
    case JsState::code: return JsValue(v);
    case JsState::slash:
      return ctx.js_regexp_allowed() ? EscapeJsRegexp(ValueText(v)) : JsValue(v);
    case JsState::double_quote:
    case JsState::single_quote:
    case JsState::line_comment:
    case JsState::block_comment:
    case JsState::block_comment_star: return EscapeJsString(ValueText(v));
    case JsState::regexp:
    case JsState::regexp_class: return EscapeJsRegexp(ValueText(v));
    case JsState::template_lit: break;
  }
  return Fail(Error::Other("a value cannot stand inside a JavaScript template literal"));
}

Result<std::string> EscapeAttrValue(const HtmlContext& ctx, const TemplateValue& v) {
  std::string raw;
  switch (ctx.attr_kind()) {
    case AttrKind::plain: raw = ValueText(v); break;
    case AttrKind::url:
      switch (ctx.url_part()) {
        case UrlPart::start: raw = NormalizeUrl(FilterUrl(ValueText(v))); break;
        case UrlPart::path: raw = NormalizeUrl(ValueText(v)); break;
        case UrlPart::query: raw = EscapeUrlComponent(ValueText(v)); break;
      }
      break;
    case AttrKind::js: {
      auto js = EscapeJs(ctx, v);
      if (!js) return js;
      raw = std::move(*js);
      break;
    }
    case AttrKind::css: return Fail(Error::Other("a value cannot stand in a style attribute"));
    case AttrKind::html: return Fail(Error::Other("a value cannot stand in a srcdoc attribute"));
  }
  if (ctx.attr_delim() != AttrDelim::none) return EscapeHtml(raw);
  // An empty unquoted value would let the next attribute become this one's value.
  if (raw.empty() && ctx.state() == HtmlState::before_value) return std::string("\"\"");
  return EscapeUnquotedAttr(raw);
}

}  // namespace

std::string ValueText(const TemplateValue& v) {
  struct Visitor {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return Number(d); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const TrustedHtml& h) const { return h.html; }
    std::string operator()(const TemplateRecord& r) const { return JsValue(r); }
  };
  return std::visit(Visitor{}, v.v);
}

std::string EscapeHtml(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\0': out += kReplacement; break;
      default: out += c;
    }
  }
  return out;
}

std::string EscapeUnquotedAttr(std::string_view s) {
  static constexpr std::string_view kKept = "-_./:,#?@%~!*()+$";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (IsAlnum(c) || static_cast<unsigned char>(c) >= 0x80 ||
        kKept.find(c) != std::string_view::npos) {
      out += c;
    } else if (c == '\0') {
      out += kReplacement;
    } else if (c == '&') {
      out += "&amp;";
    } else {
      AppendCharRef(out, c);
    }
  }
  return out;
}

std::string EscapeJsString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  ForEachJsUnit(s, [&out](unsigned u) {
    switch (u) {
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '"':
      case '\'':
      case '`':
      case '<':
      case '>':
      case '&':
      case 0x7f:
      case 0x2028:
      case 0x2029: fmt::format_to(std::back_inserter(out), "\\u{:04x}", u); break;
      default:
        if (u < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", u);
        } else {
          out += static_cast<char>(u);
        }
    }
  });
  return out;
}

std::string JsValue(const TemplateValue& v) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "null"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    // A leading space keeps "x-{{.}}" with -1 from becoming "x--1".
    std::string operator()(std::int64_t i) const {
      return i < 0 ? " " + std::to_string(i) : std::to_string(i);
    }
    std::string operator()(double d) const {
      if (!std::isfinite(d)) return "null";
      return d < 0 ? " " + Number(d) : Number(d);
    }
    std::string operator()(const std::string& s) const { return '"' + EscapeJsString(s) + '"'; }
    std::string operator()(const TrustedHtml& h) const { return (*this)(h.html); }
    std::string operator()(const TemplateRecord& r) const {
      std::string out = "{";
      for (const auto& [name, value] : r) {
        if (out.size() > 1) out += ',';
        out += (*this)(name);
        out += ':';
        out += std::visit(*this, value.v);
      }
      return out + '}';
    }
  };
  return std::visit(Visitor{}, v.v);
}

std::string EscapeJsRegexp(std::string_view s) {
  // An empty value would turn "/{{.}}/" into a line comment.
  if (s.empty()) return "(?:)";
  std::string out;
  out.reserve(s.size());
  ForEachJsUnit(s, [&out](unsigned u) {
    if (u < 0x80 && !IsAlnum(static_cast<char>(u))) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", u);
    } else if (u > 0xff) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", u);
    } else {
      out += static_cast<char>(u);
    }
  });
  return out;
}

std::string FilterUrl(std::string_view s) {
  // Browsers drop leading and trailing control characters and spaces and every tab and line
  // break before they read the scheme ("java\tscript:" is javascript:).
  std::string seen;
  for (char c : s) {
    if (c != '\t' && c != '\n' && c != '\r') seen += c;
  }
  std::size_t begin = 0;
  while (begin < seen.size() && static_cast<unsigned char>(seen[begin]) <= 0x20) ++begin;
  const std::size_t end = seen.find_first_of(":/?#", begin);
  if (end == std::string::npos || seen[end] != ':') return std::string(s);
  std::string scheme = seen.substr(begin, end - begin);
  for (char& c : scheme) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  if (scheme == "http" || scheme == "https" || scheme == "mailto") return std::string(s);
  return std::string(kUnsafeUrl);
}

std::string NormalizeUrl(std::string_view s) {
  static constexpr std::string_view kKept = "!#$&*+,/:;=?@[]()";
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool escape_kept = c == '%' && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2]);
    if (IsUnreserved(c) || kKept.find(c) != std::string_view::npos || escape_kept) {
      out += c;
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

std::string EscapeUrlComponent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (IsUnreserved(c)) {
      out += c;
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

Result<std::string> EscapeForContext(const HtmlContext& ctx, const TemplateValue& v) {
  Result<std::string> out;
  switch (ctx.state()) {
    case HtmlState::text:
      if (const auto* trusted = std::get_if<TrustedHtml>(&v.v)) return trusted->html;
      out = EscapeHtml(ValueText(v));
      break;
    case HtmlState::rcdata: out = EscapeHtml(ValueText(v)); break;
    // Old browsers read conditional comments; nothing in a value may end the comment.
    case HtmlState::comment: out = EscapeHtml(EscapeJsString(ValueText(v))); break;
    case HtmlState::script: out = EscapeJs(ctx, v); break;
    case HtmlState::before_value:
    case HtmlState::attr_value: out = EscapeAttrValue(ctx, v); break;
    case HtmlState::style: return Fail(Error::Other("a value cannot stand inside <style>"));
    case HtmlState::tag_open:
    case HtmlState::end_tag_open:
    case HtmlState::tag_name:
      return Fail(Error::Other("a value cannot stand in a tag name"));
    case HtmlState::tag:
    case HtmlState::attr_name:
    case HtmlState::after_attr_name:
      return Fail(Error::Other("a value cannot stand in an attribute name"));
    case HtmlState::markup_open:
    case HtmlState::declaration:
      return Fail(Error::Other("a value cannot stand inside <! or <? markup"));
  }
  // "&" written just before the value must not become a character reference with the value's
  // first bytes ("&" then "#39;" would be a quote in the browser's eyes).
  if (out && ctx.char_ref_open() && !out->empty() && (IsAlnum(out->front()) || out->front() == '#')) {
    std::string fixed;
    AppendCharRef(fixed, out->front());
    out->replace(0, 1, fixed);
  }
  return out;
}

}  // namespace mv
