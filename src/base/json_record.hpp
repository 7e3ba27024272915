// JSON codec for the records exchanged with the service and kept in the app-data file.
//
// A record declares its fields once, after the struct, in the struct's namespace:
//
//   struct Cookie { std::string Type; std::string Value; };
//   MV_JSON_RECORD(Cookie, Type, Value)                       // keys are the field names
//   MV_JSON_RECORD_KEYS(Alipay, (Url, "url"), (Status, "status"))   // explicit keys
//
// The wire form follows the service's conventions (those of Go's encoding/json):
// - encoding: fields in declaration order, compact; `<` `>` `&` U+2028 U+2029 as \u escapes;
//   invalid UTF-8 as \ufffd; map keys in byte order; std::nullopt as null;
// - decoding: keys match fields exactly, else without regard to ASCII case; unknown keys are
//   ignored, missing ones leave the field as it was; null leaves strings, numbers, booleans and
//   records as they are and makes optionals, lists and maps unset; a value of the wrong JSON
//   type or out of the field's range is an error.
//
// Supported field types: std::string, bool, 8- to 64-bit integers, double, float, records,
// std::vector<T>, std::map<std::string, T> and std::optional<T> of any of these. A list or map
// that must tell "never set" (null) from "set to empty" ([] / {}) is a std::optional of it.
#pragma once

#include "base/error.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace mv {

// One field of a record: its JSON key and where it lives.
template <class R, class M>
struct JsonField {
  std::string_view key;
  M R::*member;
};

// A type declared with MV_JSON_RECORD or MV_JSON_RECORD_KEYS (found by argument-dependent lookup).
template <class T>
concept JsonRecord = requires(const T* p) {
  MvJsonFieldsOf(p);
  { MvJsonNameOf(p) } -> std::convertible_to<std::string_view>;
};

// The elements of an optional list, empty when it is unset: `for (auto& p : Items(l.Proxies))`.
template <class T>
std::span<const T> Items(const std::optional<std::vector<T>>& list) {
  return list ? std::span<const T>(*list) : std::span<const T>();
}

namespace json_detail {

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T> struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                  !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> &&
                  !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;

template <class T> inline constexpr bool kUnsupported = false;

template <JsonRecord T>
constexpr auto FieldsOf() { return MvJsonFieldsOf(static_cast<const T*>(nullptr)); }

template <JsonRecord T>
constexpr auto KeysOf() {
  return std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
      FieldsOf<T>());
}

// ---- encoding ----

// `s` as a JSON string literal with the HTML-safe escapes.
void AppendString(std::string& out, std::string_view s);
// Shortest text that reads back as `d`; plain digits for magnitudes in [1e-6, 1e21),
// exponent form otherwise; null for NaN and infinities, which JSON cannot carry.
void AppendDouble(std::string& out, double d);

template <class T>
void Append(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    AppendString(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (Integer<T>) {
    char buf[24];
    auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    out.append(buf, end);
  } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
    AppendDouble(out, static_cast<double>(v));
  } else if constexpr (IsOptional<T>::value) {
    if (v) Append(out, *v);
    else out += "null";
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      Append(out, v[i]);
    }
    out += ']';
  } else if constexpr (IsStringMap<T>::value) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : v) {
      if (!first) out += ',';
      first = false;
      AppendString(out, key);
      out += ':';
      Append(out, value);
    }
    out += '}';
  } else if constexpr (JsonRecord<T>) {
    out += '{';
    std::apply(
        [&](const auto&... f) {
          bool first = true;
          ((out += first ? "" : ",", first = false, AppendString(out, f.key), out += ':',
            Append(out, v.*f.member)),
           ...);
        },
        FieldsOf<T>());
    out += '}';
  } else {
    static_assert(kUnsupported<T>, "type not supported by the JSON record codec");
  }
}

// ---- decoding ----

// Where the decoder is, for error messages: the outermost record and the keys below it.
struct DecodeContext {
  std::string_view root;
  std::size_t root_depth = 0;  // keys above the outermost record are left out of messages
  std::vector<std::string_view> path;
};

// "json: cannot unmarshal <value> into field <Root.path> of type <type>".
Error TypeError(std::string_view value, const std::string& type, const DecodeContext& ctx);
// The JSON type of a value as the messages name it ("string", "number", "object" ...).
std::string_view Describe(nlohmann::json::value_t t);
bool EqualFoldAscii(std::string_view a, std::string_view b);
// Index of the field that `key` names: exact match first, else the first case-insensitive one.
std::size_t MatchKey(std::span<const std::string_view> keys, std::string_view key);

template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (Integer<T>) {
    // The service's `int` is 32 bits wide.
    if constexpr (std::is_signed_v<T> && sizeof(T) == 4) return "int";
    else return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(8 * sizeof(T));
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (IsOptional<T>::value) {
    return TypeName<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (IsStringMap<T>::value) {
    return "map[string]" + TypeName<typename T::mapped_type>();
  } else if constexpr (JsonRecord<T>) {
    return std::string(MvJsonNameOf(static_cast<const T*>(nullptr)));
  } else {
    static_assert(kUnsupported<T>, "type not supported by the JSON record codec");
  }
}

template <class T, class J>
std::unexpected<Error> Mismatch(const J& j, const DecodeContext& ctx) {
  return Fail(TypeError(Describe(j.type()), TypeName<T>(), ctx));
}

template <class T, class J>
std::unexpected<Error> OutOfRange(const J& j, const DecodeContext& ctx) {
  return Fail(TypeError("number " + j.dump(), TypeName<T>(), ctx));
}

template <class T, class J>
Result<void> Decode(const J& j, T& out, DecodeContext& ctx);

template <JsonRecord T, class J>
Result<void> DecodeRecord(const J& j, T& out, DecodeContext& ctx) {
  static constexpr auto keys = KeysOf<T>();
  const bool outermost = ctx.root.empty();
  if (outermost) {
    ctx.root = MvJsonNameOf(static_cast<const T*>(nullptr));
    ctx.root_depth = ctx.path.size();
  }
  Result<void> r;
  for (auto it = j.begin(); r && it != j.end(); ++it) {
    const std::size_t index = MatchKey(keys, it.key());
    if (index == keys.size()) continue;  // unknown member
    ctx.path.push_back(keys[index]);
    std::apply(
        [&](const auto&... f) {
          std::size_t i = 0;
          ((i++ == index ? (r = Decode(it.value(), out.*f.member, ctx), 0) : 0), ...);
        },
        FieldsOf<T>());
    ctx.path.pop_back();
  }
  if (outermost) ctx.root = {};
  return r;
}

template <class T, class J>
Result<void> Decode(const J& j, T& out, DecodeContext& ctx) {
  if constexpr (IsOptional<T>::value) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return Decode(j, *out, ctx);
  } else {
    if (j.is_null()) {
      if constexpr (IsVector<T>::value || IsStringMap<T>::value) out.clear();
      return {};
    }
    if constexpr (std::is_same_v<T, std::string>) {
      if (!j.is_string()) return Mismatch<T>(j, ctx);
      out = j.template get_ref<const typename J::string_t&>();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!j.is_boolean()) return Mismatch<T>(j, ctx);
      out = j.template get<bool>();
    } else if constexpr (Integer<T>) {
      if (j.is_number_unsigned()) {
        const auto u = j.template get<std::uint64_t>();
        if (!std::in_range<T>(u)) return OutOfRange<T>(j, ctx);
        out = static_cast<T>(u);
      } else if (j.is_number_integer()) {
        const auto s = j.template get<std::int64_t>();
        if (!std::in_range<T>(s)) return OutOfRange<T>(j, ctx);
        out = static_cast<T>(s);
      } else if (j.is_number_float()) {
        return OutOfRange<T>(j, ctx);  // a fraction or exponent is no integer
      } else {
        return Mismatch<T>(j, ctx);
      }
    } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
      if (!j.is_number()) return Mismatch<T>(j, ctx);
      const auto d = j.template get<double>();
      if (std::is_same_v<T, float> && (d > std::numeric_limits<float>::max() ||
                                       d < std::numeric_limits<float>::lowest()))
        return OutOfRange<T>(j, ctx);
      out = static_cast<T>(d);
    } else if constexpr (IsVector<T>::value) {
      if (!j.is_array()) return Mismatch<T>(j, ctx);
      T items(j.size());
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (auto r = Decode(j[i], items[i], ctx); !r) return r;
      }
      out = std::move(items);
    } else if constexpr (IsStringMap<T>::value) {
      if (!j.is_object()) return Mismatch<T>(j, ctx);
      for (auto it = j.begin(); it != j.end(); ++it) {
        typename T::mapped_type value{};
        ctx.path.push_back(it.key());
        auto r = Decode(it.value(), value, ctx);
        ctx.path.pop_back();
        if (!r) return r;
        out.insert_or_assign(it.key(), std::move(value));
      }
    } else if constexpr (JsonRecord<T>) {
      if (!j.is_object()) return Mismatch<T>(j, ctx);
      return DecodeRecord(j, out, ctx);
    } else {
      static_assert(kUnsupported<T>, "type not supported by the JSON record codec");
    }
    return {};
  }
}

// Parses the whole text as one JSON value (white space around it allowed).
Result<nlohmann::ordered_json> Parse(std::string_view text);
// Parses the first JSON value of the text; the rest is left unread.
Result<std::pair<nlohmann::ordered_json, std::size_t>> ParseFirst(std::string_view text);

}  // namespace json_detail

// The JSON text of `v`.
template <class T>
std::string EncodeJson(const T& v) {
  std::string out;
  json_detail::Append(out, v);
  return out;
}

// `value` decoded into a T (a JSON value of the nlohmann library: json or ordered_json).
template <class T, class J>
  requires requires { typename J::value_t; typename J::object_t; }
Result<T> DecodeJsonValue(const J& value) {
  T out{};
  json_detail::DecodeContext ctx;
  if (auto r = json_detail::Decode(value, out, ctx); !r) return Fail(std::move(r.error()));
  return out;
}

// `text`, which must hold exactly one JSON value, decoded into a T.
template <class T>
Result<T> DecodeJson(std::string_view text) {
  auto value = json_detail::Parse(text);
  if (!value) return Fail(std::move(value.error()));
  return DecodeJsonValue<T>(*value);
}

template <class T>
struct FirstJsonValue {
  T value;
  std::size_t consumed;  // bytes of the text up to the end of the value
};

// The first JSON value of `text` decoded into a T; bytes after it are not looked at.
// Text holding nothing but white space gives an error of kind eof.
template <class T>
Result<FirstJsonValue<T>> DecodeFirstJsonValue(std::string_view text) {
  auto first = json_detail::ParseFirst(text);
  if (!first) return Fail(std::move(first.error()));
  auto value = DecodeJsonValue<T>(first->first);
  if (!value) return Fail(std::move(value.error()));
  return FirstJsonValue<T>{std::move(*value), first->second};
}

using StringMap = std::map<std::string, std::string>;

// Reads the first JSON value of `text` into `out` the way a damaged store is best recovered:
// every member whose value is a string is added to `out`, even when others are not strings.
// Returns the first problem met: eof for text with no value, the parser's error for malformed
// text (nothing is added), a type error for a non-object or a member that is no string.
Result<void> DecodeFirstStringMap(std::string_view text, StringMap& out);

}  // namespace mv

// ---- declaration macros ----

#define MV_JSON_PARENS_ ()
// Each rescan unrolls one field; four levels of three give room for 80 fields.
#define MV_JSON_EXPAND_(...) MV_JSON_EXPAND4_(MV_JSON_EXPAND4_(MV_JSON_EXPAND4_(__VA_ARGS__)))
#define MV_JSON_EXPAND4_(...) MV_JSON_EXPAND3_(MV_JSON_EXPAND3_(MV_JSON_EXPAND3_(__VA_ARGS__)))
#define MV_JSON_EXPAND3_(...) MV_JSON_EXPAND2_(MV_JSON_EXPAND2_(MV_JSON_EXPAND2_(__VA_ARGS__)))
#define MV_JSON_EXPAND2_(...) MV_JSON_EXPAND1_(MV_JSON_EXPAND1_(MV_JSON_EXPAND1_(__VA_ARGS__)))
#define MV_JSON_EXPAND1_(...) __VA_ARGS__
#define MV_JSON_FOR_EACH_(macro, ...) \
  __VA_OPT__(MV_JSON_EXPAND_(MV_JSON_FOR_EACH_STEP_(macro, __VA_ARGS__)))
#define MV_JSON_FOR_EACH_STEP_(macro, x, ...) \
  macro(x) __VA_OPT__(, MV_JSON_FOR_EACH_AGAIN_ MV_JSON_PARENS_(macro, __VA_ARGS__))
#define MV_JSON_FOR_EACH_AGAIN_() MV_JSON_FOR_EACH_STEP_

#define MV_JSON_FIELD_(f) ::mv::JsonField<MvRecord_, decltype(MvRecord_::f)>{#f, &MvRecord_::f}
#define MV_JSON_KEYED_FIELD_(pair) MV_JSON_KEYED_FIELD2_ pair
#define MV_JSON_KEYED_FIELD2_(f, key) \
  ::mv::JsonField<MvRecord_, decltype(MvRecord_::f)>{key, &MvRecord_::f}

#define MV_JSON_DECLARE_(Type, fields)                                                           \
  [[maybe_unused]] inline constexpr std::string_view MvJsonNameOf(const Type*) { return #Type; } \
  [[maybe_unused]] inline constexpr auto MvJsonFieldsOf(const Type*) {                           \
    using MvRecord_ = Type;                                                                      \
    return std::tuple{fields};                                                                   \
  }

// Declares the JSON form of record `Type`: the listed fields, keyed by their names.
#define MV_JSON_RECORD(Type, ...) \
  MV_JSON_DECLARE_(Type, MV_JSON_FOR_EACH_(MV_JSON_FIELD_, __VA_ARGS__))
// Declares the JSON form of record `Type` with an explicit key per field: (Field, "key"), ...
#define MV_JSON_RECORD_KEYS(Type, ...) \
  MV_JSON_DECLARE_(Type, MV_JSON_FOR_EACH_(MV_JSON_KEYED_FIELD_, __VA_ARGS__))
