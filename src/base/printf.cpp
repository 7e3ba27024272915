#include "base/printf.hpp"

#include <cxxabi.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <tuple>
#include <vector>

namespace mv {

namespace fmt_detail {

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// Go's int is 64 bits wide, but C++ code uses int where Go code would; name it "int".
const char* IntTypeName(bool is_signed, std::size_t size) {
  switch (size) {
    case 1: return is_signed ? "int8" : "uint8";
    case 2: return is_signed ? "int16" : "uint16";
    case 4: return is_signed ? "int" : "uint";
    default: return is_signed ? "int64" : "uint64";
  }
}

}  // namespace fmt_detail

namespace {

constexpr char32_t kRuneError = 0xFFFD;
constexpr char32_t kMaxRune = 0x10FFFF;
constexpr int kMaxNum = 1'000'000;  // widths, precisions and indexes beyond this are malformed

// The rune at the start of the non-empty `s` and its length; anything that is not valid
// UTF-8 gives (kRuneError, 1), so a caller always advances.
std::pair<char32_t, std::size_t> DecodeRune(std::string_view s) {
  const auto c0 = static_cast<unsigned char>(s[0]);
  if (c0 < 0x80) return {c0, 1};
  std::size_t n;
  char32_t r;
  char32_t min;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2, r = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3, r = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4, r = c0 & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < n) return {kRuneError, 1};
  for (std::size_t i = 1; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) != 0x80) return {kRuneError, 1};
    r = (r << 6) | (c & 0x3F);
  }
  if (r < min || r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, n};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

int RuneCount(std::string_view s) {
  int n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += DecodeRune(s.substr(i)).second;
  return n;
}

// Letters, marks, numbers, punctuation, symbols and the ASCII space. Without the Unicode
// tables, the ranges below are the control, format, separator, surrogate, private-use and
// non-character code points; unassigned code points count as printable.
bool IsPrint(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0) || r == 0xAD) return false;
  if (r < 0x600) return true;
  if ((r & 0xFFFE) == 0xFFFE) return false;
  static constexpr std::pair<char32_t, char32_t> kNotPrint[] = {
      {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
      {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
      {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
      {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A}, {0xE0000, 0xE00FF}, {0xF0000, 0x10FFFF},
  };
  for (const auto& [lo, hi] : kNotPrint) {
    if (r < lo) return true;
    if (r <= hi) return false;
  }
  return true;
}

void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii_only ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  const auto r32 = static_cast<std::uint32_t>(r);
  if (r < ' ' || r == 0x7F) fmt::format_to(std::back_inserter(out), "\\x{:02x}", r32);
  else if (r < 0x10000) fmt::format_to(std::back_inserter(out), "\\u{:04x}", r32);
  else fmt::format_to(std::back_inserter(out), "\\U{:08x}", r32);
}

// Go's strconv.Quote (QuoteToASCII when ascii_only): bytes that are not UTF-8 become \x..
std::string Quote(std::string_view s, bool ascii_only) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto [r, n] = DecodeRune(s.substr(i));
    if (n == 1 && r == kRuneError) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else {
      AppendEscapedRune(out, r, '"', ascii_only);
    }
    i += n;
  }
  out += '"';
  return out;
}

bool CanBackquote(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto [r, n] = DecodeRune(s.substr(i));
    i += n;
    if (n > 1) {
      if (r == 0xFEFF) return false;
      continue;
    }
    if (r == kRuneError || (r < ' ' && r != '\t') || r == '`' || r == 0x7F) return false;
  }
  return true;
}

// Go's %v of a float: the shortest text that reads back as the same value, in exponent
// form when the exponent is below -4 or at least 6 ("1e+06"), in plain digits otherwise.
std::string ShortestFloat(double v, bool float32, bool upper) {
  char tmp[64];
  auto shortest = [&](std::chars_format form) {
    const auto res = float32 ? std::to_chars(tmp, std::end(tmp), static_cast<float>(v), form)
                             : std::to_chars(tmp, std::end(tmp), v, form);
    return std::string(tmp, res.ptr);
  };
  std::string out = shortest(std::chars_format::scientific);  // "1.5e+06"
  const std::size_t e = out.find('e');
  const int exp = std::atoi(out.c_str() + e + 1);
  if (exp >= -4 && exp < 6) return shortest(std::chars_format::fixed);
  if (upper) out[e] = 'E';
  return out;
}

// A finite float in one of Go's forms: 'f', 'e'/'E' and 'g'/'G' with a precision, which
// read as C's printf, or the shortest form for 'g'/'G' with prec < 0. The digits come from
// the standard library rather than fmt: fmt's shortest form switches to exponents at 1e16
// ("1000000" where Go writes "1e+06"), and fmt 9 stops fixed notation at 767 significant
// digits ("%.1000f" of 1 loses a zero).
std::string FormatFloat(double v, bool float32, char32_t verb, int prec) {
  const bool upper = verb == 'E' || verb == 'G';
  if (prec < 0) return ShortestFloat(v, float32, upper);
  std::string out(static_cast<std::size_t>(prec) + 400, '\0');  // 309 integer digits at most
  const auto form = verb == 'f'                     ? std::chars_format::fixed
                    : (verb == 'e' || verb == 'E') ? std::chars_format::scientific
                                                   : std::chars_format::general;
  const auto res = std::to_chars(out.data(), out.data() + out.size(), v, form, prec);
  out.resize(static_cast<std::size_t>(res.ptr - out.data()));
  if (upper) std::replace(out.begin(), out.end(), 'e', 'E');
  return out;
}

bool IsStringVerb(char32_t verb) {
  return verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q';
}

}  // namespace

class FmtPrinter {
 public:
  explicit FmtPrinter(std::string& out) : buf_(out) {}

  void DoPrintf(std::string_view format, std::span<const FmtArg> args);

 private:
  struct Flags {
    bool sharp = false, zero = false, plus = false, minus = false, space = false;
    bool wid_present = false, prec_present = false;
    int wid = 0, prec = 0;
  };

  class RangePrinter;
  class MapCollector;

  void PrintArg(const FmtArg& a, char32_t verb);
  void PrintBool(bool v, char32_t verb);
  void PrintInteger(std::uint64_t v, bool is_signed, char32_t verb);
  void PrintFloat(double v, bool float32, char32_t verb);
  void PrintString(std::string_view s, char32_t verb);
  void PrintBytes(std::string_view b, char32_t verb);
  void PrintRange(const FmtArg& a, char32_t verb);
  void PrintMap(const FmtArg& a, char32_t verb);
  void BadVerb(char32_t verb);
  void ErrorNote(char32_t verb, std::string_view what);

  void FmtInteger(std::uint64_t u, bool is_signed, char32_t verb);
  void FmtFloat(double v, bool float32, char32_t verb, int prec);
  void FmtS(std::string_view s);
  void FmtSx(std::string_view s, bool upper);
  void FmtQ(std::string_view s);
  void FmtQc(std::uint64_t c);
  void Pad(std::string_view s) { PadWith(s, f_.zero ? '0' : ' '); }
  void PadWith(std::string_view s, char fill);
  void WritePadding(int n, char fill);
  std::string_view Truncate(std::string_view s) const;

  std::tuple<int, std::size_t, bool> ArgNumber(int arg_num, std::string_view format,
                                               std::size_t i, int num_args);
  static std::tuple<int, bool, int> IntFromArg(std::span<const FmtArg> args, int arg_num);

  static std::string Text(const FmtArg& a);
  static std::string_view TypeName(const FmtArg& a) { return a.type_(); }
  static int Compare(const FmtArg& a, const FmtArg& b);

  std::string& buf_;
  Flags f_;
  const FmtArg* arg_ = nullptr;
  bool erroring_ = false;  // inside BadVerb: print plain values only
  bool reordered_ = false;
  bool good_arg_num_ = true;
};

namespace {

// Go's parsenum: the decimal number at s[start, end), if any, and where it stops. A number
// too large to be sane makes the rest of the format unusable, as in Go.
std::tuple<int, bool, std::size_t> ParseNum(std::string_view s, std::size_t start,
                                            std::size_t end) {
  if (start >= end) return {0, false, end};
  int num = 0;
  bool is_num = false;
  std::size_t i = start;
  for (; i < end && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (num > kMaxNum) return {0, false, end};
    num = num * 10 + (s[i] - '0');
    is_num = true;
  }
  return {num, is_num, i};
}

// "[n]" at the start of s: the zero-based index, the bytes it takes and whether it parsed.
std::tuple<int, std::size_t, bool> ParseArgNumber(std::string_view s) {
  if (s.size() < 3) return {0, 1, false};
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] == ']') {
      const auto [n, ok, next] = ParseNum(s, 1, i);
      if (!ok || next != i) return {0, i + 1, false};
      return {n - 1, i + 1, true};
    }
  }
  return {0, 1, false};
}

}  // namespace

void FmtPrinter::DoPrintf(std::string_view format, std::span<const FmtArg> args) {
  const std::size_t end = format.size();
  const int num_args = static_cast<int>(args.size());
  int arg_num = 0;
  bool after_index = false;  // the previous item was an index like [3]
  std::size_t i = 0;
  while (i < end) {
    good_arg_num_ = true;
    const std::size_t last = i;
    while (i < end && format[i] != '%') ++i;
    buf_.append(format.substr(last, i - last));
    if (i >= end) break;
    ++i;  // the '%'

    f_ = {};
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#') {
        f_.sharp = true;
      } else if (c == '0') {
        f_.zero = !f_.minus;  // zero padding only to the left
      } else if (c == '+') {
        f_.plus = true;
      } else if (c == '-') {
        f_.minus = true;
        f_.zero = false;
      } else if (c == ' ') {
        f_.space = true;
      } else {
        break;
      }
    }

    std::tie(arg_num, i, after_index) = ArgNumber(arg_num, format, i, num_args);

    if (i < end && format[i] == '*') {
      ++i;
      std::tie(f_.wid, f_.wid_present, arg_num) = IntFromArg(args, arg_num);
      if (!f_.wid_present) buf_ += "%!(BADWIDTH)";
      if (f_.wid < 0) {  // a negative width asks for left alignment
        f_.wid = -f_.wid;
        f_.minus = true;
        f_.zero = false;
      }
      after_index = false;
    } else {
      std::tie(f_.wid, f_.wid_present, i) = ParseNum(format, i, end);
      if (after_index && f_.wid_present) good_arg_num_ = false;  // "%[3]2d"
    }

    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (after_index) good_arg_num_ = false;  // "%[3].2d"
      std::tie(arg_num, i, after_index) = ArgNumber(arg_num, format, i, num_args);
      if (i < end && format[i] == '*') {
        ++i;
        std::tie(f_.prec, f_.prec_present, arg_num) = IntFromArg(args, arg_num);
        if (f_.prec < 0) {
          f_.prec = 0;
          f_.prec_present = false;
        }
        if (!f_.prec_present) buf_ += "%!(BADPREC)";
        after_index = false;
      } else {
        std::tie(f_.prec, f_.prec_present, i) = ParseNum(format, i, end);
        if (!f_.prec_present) {  // "%.f" means precision 0
          f_.prec = 0;
          f_.prec_present = true;
        }
      }
    }

    if (!after_index) std::tie(arg_num, i, after_index) = ArgNumber(arg_num, format, i, num_args);

    if (i >= end) {
      buf_ += "%!(NOVERB)";
      break;
    }
    const auto [verb, size] = DecodeRune(format.substr(i));
    i += size;

    if (verb == '%') {
      buf_ += '%';  // takes no argument and ignores width and precision
    } else if (!good_arg_num_) {
      ErrorNote(verb, "BADINDEX");
    } else if (arg_num >= num_args) {
      ErrorNote(verb, "MISSING");
    } else {
      if (verb == 'v') {  // '#' and '+' select Go-syntax and field-name forms, not shown here
        f_.sharp = false;
        f_.plus = false;
      }
      PrintArg(args[static_cast<std::size_t>(arg_num)], verb);
      ++arg_num;
    }
  }

  // Arguments taken out of order may legitimately skip some.
  if (!reordered_ && arg_num < num_args) {
    f_ = {};
    buf_ += "%!(EXTRA ";
    for (int k = arg_num; k < num_args; ++k) {
      if (k > arg_num) buf_ += ", ";
      const FmtArg& a = args[static_cast<std::size_t>(k)];
      buf_ += TypeName(a);
      buf_ += '=';
      PrintArg(a, 'v');
    }
    buf_ += ')';
  }
}

std::tuple<int, std::size_t, bool> FmtPrinter::ArgNumber(int arg_num, std::string_view format,
                                                         std::size_t i, int num_args) {
  if (i >= format.size() || format[i] != '[') return {arg_num, i, false};
  reordered_ = true;
  const auto [index, width, ok] = ParseArgNumber(format.substr(i));
  if (ok && index >= 0 && index < num_args) return {index, i + width, true};
  good_arg_num_ = false;
  return {arg_num, i + width, ok};
}

std::tuple<int, bool, int> FmtPrinter::IntFromArg(std::span<const FmtArg> args, int arg_num) {
  if (arg_num >= static_cast<int>(args.size())) return {0, false, arg_num};
  const FmtArg& a = args[static_cast<std::size_t>(arg_num)];
  int num = 0;
  bool ok = false;
  if (a.kind_ == FmtArg::Kind::signed_int && a.i_ >= -kMaxNum && a.i_ <= kMaxNum) {
    num = static_cast<int>(a.i_);
    ok = true;
  } else if (a.kind_ == FmtArg::Kind::unsigned_int && a.u_ <= static_cast<unsigned>(kMaxNum)) {
    num = static_cast<int>(a.u_);
    ok = true;
  }
  return {num, ok, arg_num + 1};
}

void FmtPrinter::PrintArg(const FmtArg& a, char32_t verb) {
  arg_ = &a;
  if (verb == 'T') {
    FmtS(TypeName(a));
    return;
  }
  using K = FmtArg::Kind;
  switch (a.kind_) {
    case K::boolean: PrintBool(a.u_ != 0, verb); return;
    case K::signed_int: PrintInteger(static_cast<std::uint64_t>(a.i_), true, verb); return;
    case K::unsigned_int: PrintInteger(a.u_, false, verb); return;
    case K::floating: PrintFloat(a.f_, a.float32_, verb); return;
    case K::string: PrintString({static_cast<const char*>(a.p_), a.n_}, verb); return;
    case K::bytes: PrintBytes({static_cast<const char*>(a.p_), a.n_}, verb); return;
    case K::range: PrintRange(a, verb); return;
    case K::map: PrintMap(a, verb); return;
    case K::error:
    case K::stringer:
    case K::duration:
      // Like Go's Stringer and error: their text serves the string verbs ...
      if (!erroring_ && IsStringVerb(verb)) {
        PrintString(Text(a), verb);
      } else if (a.kind_ == K::duration) {  // ... and a duration is a count of nanoseconds
        PrintInteger(static_cast<std::uint64_t>(a.i_), true, verb);
      } else if (erroring_) {
        FmtS(Text(a));
      } else {
        BadVerb(verb);
      }
      return;
  }
}

void FmtPrinter::PrintBool(bool v, char32_t verb) {
  if (verb == 't' || verb == 'v') Pad(v ? "true" : "false");
  else BadVerb(verb);
}

void FmtPrinter::PrintInteger(std::uint64_t v, bool is_signed, char32_t verb) {
  switch (verb) {
    case 'v':
    case 'd':
    case 'b':
    case 'o':
    case 'O':
    case 'x':
    case 'X': FmtInteger(v, is_signed, verb); return;
    case 'c': {
      std::string s;
      AppendRune(s, v > kMaxRune ? kRuneError : static_cast<char32_t>(v));
      Pad(s);
      return;
    }
    case 'q': FmtQc(v); return;
    default: BadVerb(verb);
  }
}

void FmtPrinter::PrintFloat(double v, bool float32, char32_t verb) {
  switch (verb) {
    case 'v': FmtFloat(v, float32, 'g', -1); return;
    case 'g':
    case 'G': FmtFloat(v, float32, verb, -1); return;
    case 'f':
    case 'F': FmtFloat(v, float32, 'f', 6); return;
    case 'e':
    case 'E': FmtFloat(v, float32, verb, 6); return;
    default: BadVerb(verb);
  }
}

void FmtPrinter::PrintString(std::string_view s, char32_t verb) {
  switch (verb) {
    case 'v':
    case 's': FmtS(s); return;
    case 'x': FmtSx(s, false); return;
    case 'X': FmtSx(s, true); return;
    case 'q': FmtQ(s); return;
    default: BadVerb(verb);
  }
}

// Go's []byte: text for the string verbs, a list of numbers otherwise.
void FmtPrinter::PrintBytes(std::string_view b, char32_t verb) {
  if (verb == 's' || verb == 'x' || verb == 'X' || verb == 'q') {
    PrintString(b, verb);
    return;
  }
  buf_ += '[';
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i > 0) buf_ += ' ';
    PrintArg(FmtArg(static_cast<std::uint8_t>(b[i])), verb);
  }
  buf_ += ']';
}

class FmtPrinter::RangePrinter final : public FmtVisitor {
 public:
  RangePrinter(FmtPrinter& p, char32_t verb) : p_(p), verb_(verb) {}
  void Item(const FmtArg& item, const FmtArg*) override {
    if (!first_) p_.buf_ += ' ';
    first_ = false;
    p_.PrintArg(item, verb_);
  }

 private:
  FmtPrinter& p_;
  char32_t verb_;
  bool first_ = true;
};

class FmtPrinter::MapCollector final : public FmtVisitor {
 public:
  void Item(const FmtArg& key, const FmtArg* value) override { entries.emplace_back(key, *value); }
  std::vector<std::pair<FmtArg, FmtArg>> entries;
};

// Each element takes the verb, as in Go: "%x" of {10, 255} is "[a ff]".
void FmtPrinter::PrintRange(const FmtArg& a, char32_t verb) {
  buf_ += '[';
  RangePrinter printer(*this, verb);
  a.visit_(a.p_, printer);
  buf_ += ']';
}

// Keys sorted as Go sorts them, so the text does not depend on hashing.
void FmtPrinter::PrintMap(const FmtArg& a, char32_t verb) {
  MapCollector collector;
  a.visit_(a.p_, collector);
  std::stable_sort(collector.entries.begin(), collector.entries.end(),
                   [](const auto& x, const auto& y) { return Compare(x.first, y.first) < 0; });
  buf_ += "map[";
  bool first = true;
  for (const auto& [key, value] : collector.entries) {
    if (!first) buf_ += ' ';
    first = false;
    PrintArg(key, verb);
    buf_ += ':';
    PrintArg(value, verb);
  }
  buf_ += ']';
}

void FmtPrinter::BadVerb(char32_t verb) {
  erroring_ = true;
  buf_ += "%!";
  AppendRune(buf_, verb);
  buf_ += '(';
  const FmtArg& a = *arg_;
  buf_ += TypeName(a);
  buf_ += '=';
  PrintArg(a, 'v');
  buf_ += ')';
  erroring_ = false;
}

void FmtPrinter::ErrorNote(char32_t verb, std::string_view what) {
  buf_ += "%!";
  AppendRune(buf_, verb);
  buf_ += '(';
  buf_ += what;
  buf_ += ')';
}

// Go writes the digits zero-filled to a minimum count (the precision, or with the zero flag
// the width less the sign), then the base prefix and the sign, and pads that with spaces.
// fmt's zero fill counts a two-rune prefix in its width instead, so Go's "%#06x" of 1
// ("0x000001") is fmt's "{:#08x}"; the octal '0' is a digit in both. fmt formats the
// magnitude and the sign is put before it here, so that any argument takes one ("%+d" of 5u)
// and no type wider than 64 bits is needed (32-bit targets have none).
void FmtPrinter::FmtInteger(std::uint64_t u, bool is_signed, char32_t verb) {
  const bool negative = is_signed && static_cast<std::int64_t>(u) < 0;
  const std::uint64_t magnitude = negative ? 0 - u : u;
  const char signChar = negative ? '-' : f_.plus ? '+' : f_.space ? ' ' : 0;
  const int sign = signChar != 0 ? 1 : 0;
  int digits = 0;
  if (f_.prec_present) {
    if (f_.prec == 0 && magnitude == 0) {  // precision 0 prints no digits for zero
      PadWith("", ' ');
      return;
    }
    digits = f_.prec;
  } else if (f_.zero && f_.wid_present) {
    digits = f_.wid - sign;
  }
  const char type = verb == 'v' ? 'd' : verb == 'O' ? 'o' : static_cast<char>(verb);
  const int prefix = f_.sharp && (type == 'x' || type == 'X' || type == 'b') ? 2 : 0;
  std::string spec = "{:";
  if (f_.sharp) spec += '#';
  if (digits > 0) fmt::format_to(std::back_inserter(spec), "0{}", digits + prefix);
  spec += type;
  spec += '}';
  std::string text = fmt::format(fmt::runtime(spec), magnitude);
  if (sign) text.insert(text.begin(), signChar);
  if (verb == 'O') text.insert(static_cast<std::size_t>(sign), "0o");  // Go's own prefix
  PadWith(text, ' ');  // zeros were added above already
}

// Go's sign and padding: the sign shows when negative or asked for, and always on
// infinities; the zero flag puts zeros after the sign, but never before the words.
void FmtPrinter::FmtFloat(double v, bool float32, char32_t verb, int prec) {
  if (f_.prec_present) prec = f_.prec;
  const bool negative = !std::isnan(v) && std::signbit(v);
  const std::string num = std::isnan(v)   ? "NaN"
                          : std::isinf(v) ? "Inf"
                                          : FormatFloat(std::abs(v), float32, verb, prec);
  const char sign = negative ? '-' : f_.plus ? '+' : f_.space ? ' ' : std::isinf(v) ? '+' : 0;
  if (f_.zero && std::isfinite(v)) {
    if (sign != 0) buf_ += sign;
    WritePadding(f_.wid - (sign != 0) - static_cast<int>(num.size()), '0');
    buf_ += num;
  } else {
    PadWith(sign != 0 ? sign + num : num, ' ');
  }
}

std::string_view FmtPrinter::Truncate(std::string_view s) const {
  if (!f_.prec_present) return s;
  std::size_t i = 0;
  for (int n = 0; n < f_.prec && i < s.size(); ++n) i += DecodeRune(s.substr(i)).second;
  return s.substr(0, i);
}

void FmtPrinter::FmtS(std::string_view s) { Pad(Truncate(s)); }

// Hex of the bytes; ' ' separates them and '#' adds 0x (to each when both are given).
void FmtPrinter::FmtSx(std::string_view s, bool upper) {
  std::size_t length = s.size();
  if (f_.prec_present && static_cast<std::size_t>(f_.prec) < length) {
    length = static_cast<std::size_t>(f_.prec);
  }
  if (length == 0) {
    if (f_.wid_present) Pad("");
    return;
  }
  std::string out;
  auto it = std::back_inserter(out);
  for (std::size_t i = 0; i < length; ++i) {
    if (f_.sharp && (i == 0 || f_.space)) out += upper ? "0X" : "0x";
    const auto c = static_cast<unsigned char>(s[i]);
    if (upper) fmt::format_to(it, "{:02X}", c);
    else fmt::format_to(it, "{:02x}", c);
    if (f_.space && i + 1 < length) out += ' ';
  }
  Pad(out);
}

void FmtPrinter::FmtQ(std::string_view s) {
  s = Truncate(s);
  if (f_.sharp && CanBackquote(s)) {
    Pad("`" + std::string(s) + "`");
    return;
  }
  Pad(Quote(s, f_.plus));
}

void FmtPrinter::FmtQc(std::uint64_t c) {
  char32_t r = static_cast<char32_t>(c);
  if (c > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  std::string out = "'";
  AppendEscapedRune(out, r, '\'', f_.plus);
  out += '\'';
  Pad(out);
}

// Widths count runes, as Go does (fmt counts display columns, two for most CJK runes).
void FmtPrinter::PadWith(std::string_view s, char fill) {
  if (f_.wid <= 0) {
    buf_ += s;
    return;
  }
  const int padding = f_.wid - RuneCount(s);
  if (f_.minus) {
    buf_ += s;
    WritePadding(padding, ' ');
  } else {
    WritePadding(padding, fill);
    buf_ += s;
  }
}

void FmtPrinter::WritePadding(int n, char fill) {
  if (n > 0) buf_.append(static_cast<std::size_t>(n), fill);
}

std::string FmtPrinter::Text(const FmtArg& a) {
  switch (a.kind_) {
    case FmtArg::Kind::error: return static_cast<const Error*>(a.p_)->message;
    case FmtArg::Kind::stringer: return a.string_(a.p_);
    case FmtArg::Kind::duration: return DurationString(std::chrono::nanoseconds(a.i_));
    default: return {};
  }
}

int FmtPrinter::Compare(const FmtArg& a, const FmtArg& b) {
  auto cmp = [](const auto& x, const auto& y) { return x < y ? -1 : (y < x ? 1 : 0); };
  if (a.kind_ != b.kind_) return cmp(a.kind_, b.kind_);
  using K = FmtArg::Kind;
  switch (a.kind_) {
    case K::boolean:
    case K::unsigned_int: return cmp(a.u_, b.u_);
    case K::signed_int:
    case K::duration: return cmp(a.i_, b.i_);
    case K::floating:
      if (std::isnan(a.f_) || std::isnan(b.f_)) return cmp(!std::isnan(a.f_), !std::isnan(b.f_));
      return cmp(a.f_, b.f_);
    case K::string:
    case K::bytes:
      return cmp(std::string_view(static_cast<const char*>(a.p_), a.n_),
                 std::string_view(static_cast<const char*>(b.p_), b.n_));
    case K::error:
    case K::stringer: return cmp(Text(a), Text(b));
    case K::range:
    case K::map: return 0;
  }
  return 0;
}

std::string SprintfArgs(std::string_view format, std::span<const FmtArg> args) {
  std::string out;
  FmtPrinter(out).DoPrintf(format, args);
  return out;
}

std::string DurationString(std::chrono::nanoseconds d) {
  if (d.count() == 0) return "0s";
  std::uint64_t u = static_cast<std::uint64_t>(d.count());
  std::string out;
  if (d.count() < 0) {
    out += '-';
    u = ~u + 1;  // also right for the most negative value
  }
  // "12" or "12.5": whole units and a fraction of `digits` decimals, without trailing zeros.
  auto decimal = [&out](std::uint64_t whole, std::uint64_t frac, int digits) {
    fmt::format_to(std::back_inserter(out), "{}", whole);
    if (frac == 0) return;
    fmt::format_to(std::back_inserter(out), ".{:0{}}", frac, digits);
    out.erase(out.find_last_not_of('0') + 1);
  };
  constexpr std::uint64_t kSecond = 1'000'000'000;
  if (u < 1000) {  // below a second: the largest unit that keeps an integer part
    fmt::format_to(std::back_inserter(out), "{}ns", u);
  } else if (u < 1'000'000) {
    decimal(u / 1000, u % 1000, 3);
    out += "µs";
  } else if (u < kSecond) {
    decimal(u / 1'000'000, u % 1'000'000, 6);
    out += "ms";
  } else {  // hours at most: days vary in length
    const std::uint64_t s = u / kSecond;
    if (s >= 3600) fmt::format_to(std::back_inserter(out), "{}h", s / 3600);
    if (s >= 60) fmt::format_to(std::back_inserter(out), "{}m", s / 60 % 60);
    decimal(s % 60, u % kSecond, 9);
    out += 's';
  }
  return out;
}

}  // namespace mv
