// Escaping of template values for each place in a page where one can stand (HTML text,
// attribute values, URLs, JavaScript code, strings, comments and regexps).
#pragma once

#include "base/error.hpp"
#include "webui/html_context.hpp"
#include "webui/template.hpp"

#include <string>
#include <string_view>

namespace mv {

// What `v` becomes when written where `ctx` stands; an error for places we do not escape
// for (CSS, tag and attribute names, srcdoc, JavaScript template literals).
Result<std::string> EscapeForContext(const HtmlContext& ctx, const TemplateValue& v);

// A value as text: numbers in decimal, a record as JSON, nil as nothing.
std::string ValueText(const TemplateValue& v);

// & < > " ' as character references: HTML text and quoted attribute values.
std::string EscapeHtml(std::string_view s);
// Everything but letters, digits and a few URL characters as character references, so that
// the value cannot end an unquoted attribute.
std::string EscapeUnquotedAttr(std::string_view s);
// The inside of a JavaScript string literal: no quote, backslash, line break, "<", ">" or
// "&" stays as written, so the value can end neither the string nor the script.
std::string EscapeJsString(std::string_view s);
// A JavaScript expression (JSON) standing for the value.
std::string JsValue(const TemplateValue& v);
// Matches the text literally inside a regular expression literal.
std::string EscapeJsRegexp(std::string_view s);

// The URL itself, or "#unsafe" when it names a scheme other than http, https and mailto
// (javascript:, data:, vbscript: ... would run or show content of the attacker's choice).
std::string FilterUrl(std::string_view s);
// Percent-escapes what may not appear in a URL, keeping its structure (/ ? # & =).
std::string NormalizeUrl(std::string_view s);
// Percent-escapes everything but unreserved characters: a value inside a query or fragment.
std::string EscapeUrlComponent(std::string_view s);

inline constexpr std::string_view kUnsafeUrl = "#unsafe";

}  // namespace mv
