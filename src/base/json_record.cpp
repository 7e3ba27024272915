#include "base/json_record.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace mv::json_detail {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the well-formed UTF-8 sequence at the start of `s`, 0 when it is not one
// (overlong forms, surrogates and values above U+10FFFF are not well-formed).
std::size_t Utf8Length(std::string_view s, char32_t& cp) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  const unsigned c = b(0);
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    cp = ((c & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return 0;
    cp = ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return 0;
    cp = ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    return 4;
  }
  return 0;
}

// The library's message without its "[json.exception.parse_error.101] " tag and without the
// text of the offending token, which may be a piece of a stored credential.
std::string ParserMessage(const nlohmann::json::exception& e) {
  std::string msg = e.what();
  if (msg.starts_with("[json.exception.")) {
    if (auto end = msg.find("] "); end != std::string::npos) msg.erase(0, end + 2);
  }
  if (auto start = msg.find("; last read: '"); start != std::string::npos) {
    const auto expected = msg.rfind("; expected ");
    msg.erase(start, expected != std::string::npos && expected > start ? expected - start
                                                                       : std::string::npos);
  }
  return msg;
}

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the JSON value starting at `s[i]` ends, found by its brackets and strings alone
// (the parser checks the rest); npos when the text ends first.
std::size_t ValueEnd(std::string_view s, std::size_t i) {
  const char c = s[i];
  if (c == '{' || c == '[' || c == '"') {
    int depth = 0;
    bool in_string = false;
    for (; i < s.size(); ++i) {
      const char x = s[i];
      if (in_string) {
        if (x == '\\') {
          ++i;
        } else if (x == '"') {
          in_string = false;
          if (depth == 0) return i + 1;
        }
        continue;
      }
      if (x == '"') in_string = true;
      else if (x == '{' || x == '[') ++depth;
      else if ((x == '}' || x == ']') && --depth == 0) return i + 1;
    }
    return std::string_view::npos;
  }
  // A number or a literal; a lone stray character is handed to the parser to name it.
  const auto start = i;
  while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '+' ||
                          s[i] == '-' || s[i] == '.'))
    ++i;
  return i == start ? i + 1 : i;
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t start = 0;
  const auto flush = [&](std::size_t i) { out.append(s, start, i - start); };
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      start = ++i;
      continue;
    }
    char32_t cp = 0;
    const auto n = Utf8Length(s.substr(i), cp);
    if (n == 0) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      // Line and paragraph separators end a JavaScript string literal.
      flush(i);
      out += "\\u202";
      out += kHex[cp & 0xF];
      start = i += n;
    } else {
      i += n;
    }
  }
  flush(s.size());
  out += '"';
}

void AppendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  const double abs = std::fabs(d);
  const bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char buf[64];
  auto end = std::to_chars(buf, buf + sizeof buf, d,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed)
                 .ptr;
  // 1e-07 -> 1e-7, as the service's encoder writes it.
  if (exponent && end - buf >= 4 && end[-4] == 'e' && end[-3] == '-' && end[-2] == '0') {
    end[-2] = end[-1];
    --end;
  }
  out.append(buf, end);
}

Error TypeError(std::string_view value, const std::string& type, const DecodeContext& ctx) {
  std::string where;
  if (!ctx.root.empty()) where = ctx.root;
  const auto from = ctx.root.empty() ? 0 : ctx.root_depth;
  for (std::size_t i = from; i < ctx.path.size(); ++i) {
    if (!where.empty()) where += '.';
    where += ctx.path[i];
  }
  std::string msg = "json: cannot unmarshal ";
  msg += value;
  msg += where.empty() ? " into value" : " into field " + where;
  msg += " of type ";
  msg += type;
  return Error::Other(std::move(msg));
}

std::string_view Describe(nlohmann::json::value_t t) {
  using V = nlohmann::json::value_t;
  switch (t) {
    case V::null: return "null";
    case V::object: return "object";
    case V::array: return "array";
    case V::string: return "string";
    case V::boolean: return "bool";
    case V::number_integer:
    case V::number_unsigned:
    case V::number_float: return "number";
    case V::binary: return "binary";
    case V::discarded: break;
  }
  return "value";
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

std::size_t MatchKey(std::span<const std::string_view> keys, std::string_view key) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return i;
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (EqualFoldAscii(keys[i], key)) return i;
  }
  return keys.size();
}

Result<nlohmann::ordered_json> Parse(std::string_view text) {
  if (text.find_first_not_of(" \t\n\r") == std::string_view::npos)
    return Fail(ErrorKind::other, "unexpected end of JSON input");
  try {
    return nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(ErrorKind::other, ParserMessage(e));
  }
}

Result<std::pair<nlohmann::ordered_json, std::size_t>> ParseFirst(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && IsJsonSpace(text[start])) ++start;
  if (start == text.size()) return Fail(Error::Eof());
  const auto end = std::min(ValueEnd(text, start), text.size());
  auto value = Parse(text.substr(start, end - start));
  if (!value) return Fail(std::move(value.error()));
  return std::pair{std::move(*value), end};
}

}  // namespace mv::json_detail

namespace mv {

Result<void> DecodeFirstStringMap(std::string_view text, StringMap& out) {
  auto first = json_detail::ParseFirst(text);
  if (!first) return Fail(std::move(first.error()));
  const auto& value = first->first;
  json_detail::DecodeContext ctx;
  if (value.is_null()) return {};
  if (!value.is_object()) return json_detail::Mismatch<StringMap>(value, ctx);
  Result<void> result;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it->is_string()) {
      out.insert_or_assign(it.key(), it->get<std::string>());
    } else if (result) {
      ctx.path.push_back(it.key());
      result = json_detail::Mismatch<std::string>(*it, ctx);
      ctx.path.pop_back();
    }
  }
  return result;
}

}  // namespace mv
