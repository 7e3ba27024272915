// Follows everything written to a page, byte by byte, through a small model of how a browser
// reads HTML (text, tags, attributes, comments, raw-text elements) and JavaScript (code,
// strings, comments, regular expressions), so that each value can be escaped for the place
// where it lands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mv {

enum class HtmlState : std::uint8_t {
  text,             // element content
  tag_open,         // after "<"
  end_tag_open,     // after "</"
  tag_name,         // inside a start or end tag's name
  tag,              // inside a tag, between attributes
  attr_name,
  after_attr_name,  // white space after an attribute name
  before_value,     // after "=", before the value starts
  attr_value,       // inside a (quoted or unquoted) attribute value
  markup_open,      // after "<!" or "<!-"
  comment,          // <!-- ... -->
  declaration,      // <!DOCTYPE ...>, <?...>, or a malformed end tag, up to ">"
  rcdata,           // inside <title> or <textarea>: text without tags
  script,           // inside <script>
  style,            // inside <style>
};

// What an attribute's value holds, from the attribute's name.
enum class AttrKind : std::uint8_t { plain, url, js, css, html };

enum class AttrDelim : std::uint8_t { none, double_quote, single_quote };

// Where in a URL-valued attribute the next byte falls.
enum class UrlPart : std::uint8_t { start, path, query };

enum class JsState : std::uint8_t {
  code,
  slash,          // a "/" in code, not yet known to start a comment, regexp or division
  double_quote,   // "..."
  single_quote,   // '...'
  template_lit,   // `...`
  line_comment,
  block_comment,
  block_comment_star,  // a "*" inside a block comment
  regexp,
  regexp_class,   // [...] inside a regexp
};

class HtmlContext {
 public:
  // Moves the context over `written`, the bytes just appended to the page.
  void Feed(std::string_view written);

  HtmlState state() const { return state_; }
  // The attribute whose value is being read, or (before_value) is about to start; a value
  // written before the value starts becomes an unquoted value.
  AttrKind attr_kind() const;
  AttrDelim attr_delim() const { return value_started() ? delim_ : AttrDelim::none; }
  UrlPart url_part() const { return value_started() ? url_part_ : UrlPart::start; }
  JsState js_state() const { return value_started() ? js_ : JsState::code; }
  // In a JavaScript "/" state: whether a regexp may start here (else it is a division).
  bool js_regexp_allowed() const { return js_regexp_allowed_; }
  // The text so far ends in "&" and the start of a character reference, which the next bytes
  // could complete.
  bool char_ref_open() const { return char_ref_open_; }

 private:
  bool value_started() const { return state_ != HtmlState::before_value; }
  void step(char c);
  void stepText(char c);
  void stepTagOpen(char c);
  void stepEndTagOpen(char c);
  void stepTag(char c);
  void stepMarkupOpen(char c);
  void stepAttrValue(char c);
  void stepRawText(char c);
  void endOfTag();
  void startValue(AttrDelim delim);
  void trackCharRef(char c);
  // Entities of an event handler are decoded before its JavaScript is read.
  void feedJsAttr(char c);
  // Hands the entity read so far to the JavaScript reader, decoded as a browser decodes it
  // when `next` follows; true when `next` was its closing ";".
  bool flushEntity(char next);
  void stepJs(char c);
  bool regexpMayFollow() const;

  HtmlState state_ = HtmlState::text;
  std::string tag_;        // lower-case name of the tag being read, or of the raw-text element
  bool end_tag_ = false;
  std::string attr_name_;  // lower-case
  AttrKind attr_kind_ = AttrKind::plain;
  AttrDelim delim_ = AttrDelim::none;
  UrlPart url_part_ = UrlPart::start;
  int dashes_ = 0;          // consecutive "-" in a comment, or of "<!-"
  std::size_t raw_match_ = 0;  // bytes of "</tagname" matched in a raw-text element
  bool char_ref_open_ = false;
  std::string entity_;      // an entity being read inside an event handler

  JsState js_ = JsState::code;
  bool js_escaped_ = false;  // after a backslash in a string or regexp
  bool js_regexp_allowed_ = true;
  char js_last_ = 0;         // last two significant bytes of code
  char js_prev_ = 0;
  bool js_in_word_ = false;
  std::string js_word_;      // the last identifier or keyword of code
};

}  // namespace mv
