// Printf-style formatting with Go's fmt semantics, for the program's fixed texts and for
// translated texts loaded at run time. A malformed format never fails: the problem is
// written into the result ("%!d(MISSING)", "%!(NOVERB)" ...), as Go does. fmt::sprintf is
// C's printf, which throws on such mistakes and prints "%x" of -31 as "ffffffe1"; fmt
// formats the numbers inside (docs/formatting.md says what stays by hand and why).
//
// Each argument becomes a small non-owning FmtArg view, so the formatter itself lives in
// printf.cpp. Supported: strings, integers, bool, floating point, mv::Error, std::chrono
// durations (printed like Go's time.Duration), enums (as their number), byte ranges
// (vector<uint8_t> is Go's []byte), other ranges ("[a b c]"), maps ("map[k:v]", keys sorted)
// and any type with a String() member (Go's Stringer).
#pragma once

#include "base/error.hpp"

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace mv {

class FmtArg;

// Receives the elements of a range (value == nullptr) or the entries of a map.
class FmtVisitor {
 public:
  virtual void Item(const FmtArg& key, const FmtArg* value) = 0;

 protected:
  ~FmtVisitor() = default;
};

namespace fmt_detail {

std::string Demangle(const char* name);
const char* IntTypeName(bool is_signed, std::size_t size);

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
concept Stringer = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view>;
template <class T>
concept ByteRange = std::ranges::contiguous_range<const T> && std::ranges::sized_range<const T> &&
                    (std::same_as<std::ranges::range_value_t<const T>, std::uint8_t> ||
                     std::same_as<std::ranges::range_value_t<const T>, std::byte>);
template <class T>
concept MapLike = std::ranges::range<const T> && requires {
  typename T::key_type;
  typename T::mapped_type;
};
// A range of elements; not one whose elements are ranges of its own type (a filesystem
// path), which has no finite form: pass path.string() instead.
template <class T>
concept ListLike = std::ranges::range<const T> &&
                   !std::same_as<std::remove_cvref_t<std::ranges::range_value_t<const T>>, T>;

// Go's spelling of the argument's type, for "%T" and "%!d(bool=true)".
template <class T>
std::string MakeTypeName() {
  if constexpr (std::same_as<T, bool>) return "bool";
  else if constexpr (Stringer<T> || std::is_enum_v<T>) return Demangle(typeid(T).name());
  else if constexpr (std::same_as<T, Error>) return "error";
  else if constexpr (IsDuration<T>::value) return "time.Duration";
  else if constexpr (StringLike<T>) return "string";
  else if constexpr (std::integral<T>)
    return IntTypeName(std::is_signed_v<T> && !std::same_as<T, char>, sizeof(T));
  else if constexpr (std::floating_point<T>) return sizeof(T) == 4 ? "float32" : "float64";
  else if constexpr (MapLike<T>)
    return "map[" + MakeTypeName<typename T::key_type>() + "]" +
           MakeTypeName<typename T::mapped_type>();
  else if constexpr (ListLike<T>)
    return "[]" + MakeTypeName<std::remove_cvref_t<std::ranges::range_value_t<const T>>>();
  else return "?";
}

template <class T>
std::string_view TypeName() {
  static const std::string name = MakeTypeName<T>();
  return name;
}

template <class T>
std::string CallString(const void* p) {
  return std::string(static_cast<const T*>(p)->String());
}

template <class R>
void VisitRange(const void* p, FmtVisitor& v);
template <class M>
void VisitMap(const void* p, FmtVisitor& v);

template <class>
inline constexpr bool kUnsupported = false;

}  // namespace fmt_detail

// One argument of Sprintf: a view of the caller's value, valid during the call.
class FmtArg {
 public:
  enum class Kind : std::uint8_t {
    boolean, signed_int, unsigned_int, floating, string, bytes,
    error, duration, stringer, range, map,
  };

  template <class T>
    requires(!std::same_as<T, FmtArg>)
  FmtArg(const T& v) : type_(&fmt_detail::TypeName<T>) {  // implicit on purpose
    using namespace fmt_detail;
    if constexpr (std::same_as<T, bool>) {
      kind_ = Kind::boolean;
      u_ = v;
    } else if constexpr (Stringer<T>) {
      kind_ = Kind::stringer;
      p_ = &v;
      string_ = &CallString<T>;
    } else if constexpr (std::same_as<T, Error>) {
      kind_ = Kind::error;
      p_ = &v;
    } else if constexpr (IsDuration<T>::value) {
      kind_ = Kind::duration;
      i_ = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
    } else if constexpr (StringLike<T>) {
      kind_ = Kind::string;
      std::string_view s = "<nil>";
      if constexpr (std::is_pointer_v<T>) {
        if (v != nullptr) s = v;
      } else {
        s = v;
      }
      p_ = s.data();
      n_ = s.size();
    } else if constexpr (std::is_enum_v<T>) {
      setInteger(std::to_underlying(v));
    } else if constexpr (std::integral<T>) {
      setInteger(v);
    } else if constexpr (std::floating_point<T>) {
      kind_ = Kind::floating;
      f_ = static_cast<double>(v);
      float32_ = sizeof(T) == 4;
    } else if constexpr (ByteRange<T>) {
      kind_ = Kind::bytes;
      p_ = std::ranges::data(v);
      n_ = std::ranges::size(v);
    } else if constexpr (MapLike<T>) {
      kind_ = Kind::map;
      p_ = &v;
      visit_ = &VisitMap<T>;
    } else if constexpr (ListLike<T>) {
      kind_ = Kind::range;
      p_ = &v;
      visit_ = &VisitRange<T>;
    } else {
      static_assert(kUnsupported<T>, "Sprintf cannot print this type");
    }
  }

 private:
  friend class FmtPrinter;

  template <std::integral I>
  void setInteger(I v) {
    if constexpr (std::is_signed_v<I> && !std::same_as<I, char>) {
      kind_ = Kind::signed_int;
      i_ = v;
    } else {
      kind_ = Kind::unsigned_int;
      u_ = static_cast<std::make_unsigned_t<I>>(v);
    }
  }

  Kind kind_ = Kind::boolean;
  bool float32_ = false;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double f_ = 0;
  const void* p_ = nullptr;
  std::size_t n_ = 0;
  std::string_view (*type_)() = nullptr;
  std::string (*string_)(const void*) = nullptr;
  void (*visit_)(const void*, FmtVisitor&) = nullptr;
};

namespace fmt_detail {

template <class R>
void VisitRange(const void* p, FmtVisitor& v) {
  for (const auto& e : *static_cast<const R*>(p)) v.Item(FmtArg(e), nullptr);
}

// The entries must be references into the map (they are sorted before printing).
template <class M>
void VisitMap(const void* p, FmtVisitor& v) {
  for (const auto& [key, value] : *static_cast<const M*>(p)) {
    const FmtArg fv(value);
    v.Item(FmtArg(key), &fv);
  }
}

}  // namespace fmt_detail

std::string SprintfArgs(std::string_view format, std::span<const FmtArg> args);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return SprintfArgs(format, {});
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    return SprintfArgs(format, list);
  }
}

// Go's time.Duration.String(): "1h2m3s", "1.5s", "500ms", "2µs", "0s".
std::string DurationString(std::chrono::nanoseconds d);

}  // namespace mv
