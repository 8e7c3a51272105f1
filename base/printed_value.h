// Printed values: the one text form in which values are written out (logs,
// state files, cached data files, the state copy on the game server, error
// texts) and read back.
//
// A text is bytes; each byte is one character (0-255). Printing never fails,
// depends on the value alone and writes plain ASCII. Everything printed reads
// back to the same value, with or without one line feed after it.
//
// Printing: show(value). Overloads cover texts, integers, lists, pairs,
// tuples, optional values, text-to-text maps, moments, time differences,
// names and already-printed text. The generic overloads call show()
// unqualified, so an overload for a type of namespace quorvel that is
// declared later (show(const Uri&)) is found when they are instantiated.
//
// Reading: safeRead<T>(text) is present only when the whole text is exactly
// one value of kind T, after any white space and followed by nothing or by
// exactly one line feed. read_e<T> throws UserError where safeRead is absent.
// The reader is also lenient where it costs nothing: extra parentheses around
// any value, white space between tokens, every text escape, texts written as
// lists of character literals, hexadecimal and octal integers. It refuses
// what it cannot hold exactly: a numeric escape above 255, an integer outside
// T's range, a moment outside TimePoint's range (about 1678 to 2261) or with
// a non-zero digit below the microsecond, and nesting deeper than 256 levels.
// After "Just" a negative integer, a map or a present optional value must be
// parenthesised, as the printer writes it: "Just -3" does not read.
//
// Type names in read_e errors (Haskell-like):
//   std::string          [Char]
//   any integer type     Integer
//   std::vector<T>       [T]
//   std::pair, tuple     (A,B) / (A,B,C)
//   std::optional<T>     Maybe T       (Maybe (Maybe Integer) when nested)
//   StringMap            Map [Char] [Char]
//   TimePoint            UTCTime
//
// All functions are pure and safe for concurrent use, except that printing a
// LocalTime reads the process's time zone (see LocalTime).
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorvel {

// A moment. Prints in UTC as "2012-01-15 20:03:04.25 UTC": the clock is taken
// to the microsecond (a finer part is dropped), trailing zeros of the fraction
// are removed and a whole second has no point.
using TimePoint = std::chrono::system_clock::time_point;

// A moment printed in the local time zone, as localtime_r gives it when it is
// printed ("2012-01-15 21:03:04.25 CET"); a zone without an abbreviation shows
// its offset ("+0100"). localtime_r uses the zone of the last tzset() (or of
// TZ at first use); whoever changes TZ calls tzset().
struct LocalTime {
  TimePoint when;
};

// A time difference, printed as seconds: "12.5s", "3s", "-0.25s".
struct TimeDiff {
  std::chrono::microseconds value;
};

// A named constant, printed bare: TSTRING.
struct Name {
  std::string name;
};

// A value already in its printed form (a URI, a failure), inserted as is.
struct Shown {
  std::string text;
};

// std::string compares bytes as unsigned values, which is the printed key
// order ("B" < "a" < "ab" < "b" < "\xE9").
using StringMap = std::map<std::string, std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Integers print in decimal; bool and the character types are not integers.
template <class T>
concept PrintedInteger =
    std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, wchar_t> &&
    !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;

// ---------------------------------------------------------------- printing

// The quoted form of a text: "a\"b", "\233\&1", "\SO\&H", "\DEL".
std::string showText(std::string_view s);

std::string show(std::string_view s);
std::string show(const std::string& s);
std::string show(const char* s);
std::string show(const StringMap& m);  // fromList [("a","1")]
// The same text for any map of texts that iterates its pairs in key order.
template <typename Pairs>
std::string showTextPairs(const Pairs& pairs) {
  std::string out = "fromList [";
  bool first = true;
  for (const auto& [key, value] : pairs) {
    if (!first) out += ',';
    first = false;
    out += '(';
    out += showText(key);
    out += ',';
    out += showText(value);
    out += ')';
  }
  out += ']';
  return out;
}
std::string show(TimePoint t);
std::string show(const LocalTime& t);
std::string show(const TimeDiff& d);
std::string show(const Name& n);
std::string show(const Shown& s);
// Pointers and characters would convert silently; refuse them.
std::string show(bool) = delete;
std::string show(char) = delete;

// The zone part of a printed local moment: the abbreviation when there is
// one, otherwise the offset east of UTC as +hhmm or -hhmm.
std::string showZone(const char* abbreviation, long utc_offset_seconds);

template <PrintedInteger T>
std::string show(T v);
template <class T>
std::string show(const std::vector<T>& v);
template <class A, class B>
std::string show(const std::pair<A, B>& p);
template <class... Ts>
std::string show(const std::tuple<Ts...>& t);
template <class T>
std::string show(const std::optional<T>& v);

namespace printed_detail {

std::string showSigned(std::intmax_t v);
std::string showUnsigned(std::uintmax_t v);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};
template <class T>
struct IsTuple : std::false_type {};
template <class... Ts>
struct IsTuple<std::tuple<Ts...>> : std::true_type {};

// The value after "Just" is parenthesised when it prints as a map, a present
// optional value or a negative integer.
template <class T>
bool wrapsAfterJust(const T& v) {
  if constexpr (std::is_same_v<T, StringMap>) {
    return true;
  } else if constexpr (IsOptional<T>::value) {
    return v.has_value();
  } else if constexpr (PrintedInteger<T> && std::is_signed_v<T>) {
    return v < 0;
  } else {
    return false;
  }
}

}  // namespace printed_detail

template <PrintedInteger T>
std::string show(T v) {
  if constexpr (std::is_signed_v<T>) {
    return printed_detail::showSigned(v);
  } else {
    return printed_detail::showUnsigned(v);
  }
}

template <class T>
std::string show(const std::vector<T>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i != 0) out += ',';
    out += show(v[i]);
  }
  out += ']';
  return out;
}

template <class A, class B>
std::string show(const std::pair<A, B>& p) {
  // Appended piece by piece: g++ 12 warns (-Wrestrict, a false positive) on
  // a chain of temporaries that starts with a literal.
  std::string out = "(";
  out += show(p.first);
  out += ',';
  out += show(p.second);
  out += ')';
  return out;
}

template <class... Ts>
std::string show(const std::tuple<Ts...>& t) {
  std::string out = "(";
  bool first = true;
  std::apply([&](const auto&... xs) { ((out += (first ? "" : ","), first = false, out += show(xs)), ...); }, t);
  out += ')';
  return out;
}

template <class T>
std::string show(const std::optional<T>& v) {
  if (!v) return "Nothing";
  if (printed_detail::wrapsAfterJust(*v)) return "Just (" + show(*v) + ")";
  return "Just " + show(*v);
}

// ----------------------------------------------------------------- reading

namespace printed_detail {

// Where a value stands: anywhere, or directly after "Just", where a negative
// integer, a map and a present optional value must be parenthesised.
enum class Position { kTop, kJustArgument };

// A cursor over one text being read; one thread only, lives for one read.
// Each token primitive skips white space (32, 9-13 and 160) before its token
// and leaves the position unchanged when it fails.
class Reader {
 public:
  using BareRead = bool (*)(Reader&, void* out, Position);

  explicit Reader(std::string_view text) : text_(text) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool punct(char c);                    // one of [ ] ( ) ,
  bool word(std::string_view expected);  // a whole word token (fromList, Just)
  // An integer token: optional "-" (when allowed; white space may follow it),
  // then decimal, 0x/0X hexadecimal or 0o/0O octal digits. False also when
  // the magnitude does not fit in 64 bits.
  bool integer(bool allow_minus, bool& negative, std::uintmax_t& magnitude);
  // A text literal "..." or a list of character literals ['a','b'].
  bool textValue(std::string& out);
  // "2012-01-15 20:03:04.25 UTC"
  bool utcTime(TimePoint& out);

  // One value: the bare form read by `bare` into `out`, or the same inside
  // any number of extra parentheses. `type_tag` identifies the kind, for the
  // memory of failed attempts that keeps backtracking linear.
  bool value(const void* type_tag, Position where, BareRead bare, void* out);

  // The whole-text rule: nothing, or exactly one line feed, is left.
  bool atWholeEnd() const;

 private:
  void skipSpace();
  bool textLiteral(std::string& out);
  bool charList(std::string& out);
  bool charLiteral(char& out);
  int escape(bool in_text);
  int numericEscape(int base);
  bool twoDigits(int& out);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  bool aborted_ = false;  // nesting too deep: the whole read fails
  std::set<std::tuple<const void*, std::size_t, int>> failures_;
};

template <class T>
inline constexpr char kTypeTag = 0;

bool readBare(Reader& r, std::string& out, Position where);
bool readBare(Reader& r, StringMap& out, Position where);
bool readBare(Reader& r, TimePoint& out, Position where);
template <PrintedInteger T>
bool readBare(Reader& r, T& out, Position where);
template <class T>
bool readBare(Reader& r, std::vector<T>& out, Position where);
template <class A, class B>
bool readBare(Reader& r, std::pair<A, B>& out, Position where);
template <class... Ts>
bool readBare(Reader& r, std::tuple<Ts...>& out, Position where);
template <class T>
bool readBare(Reader& r, std::optional<T>& out, Position where);

template <class T>
bool readValue(Reader& r, T& out, Position where) {
  return r.value(
      &kTypeTag<T>, where, [](Reader& rd, void* o, Position w) { return readBare(rd, *static_cast<T*>(o), w); }, &out);
}

template <PrintedInteger T>
bool readBare(Reader& r, T& out, Position where) {
  bool negative = false;
  std::uintmax_t magnitude = 0;
  if (!r.integer(where == Position::kTop, negative, magnitude)) return false;
  using U = std::make_unsigned_t<T>;
  if (negative) {
    if constexpr (std::is_signed_v<T>) {
      const std::uintmax_t limit = static_cast<std::uintmax_t>(std::numeric_limits<T>::max()) + 1;
      if (magnitude > limit) return false;
      out = magnitude == limit ? std::numeric_limits<T>::min() : static_cast<T>(-static_cast<T>(magnitude));
    } else {
      if (magnitude != 0) return false;
      out = 0;
    }
  } else {
    if (magnitude > static_cast<std::uintmax_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(static_cast<U>(magnitude));
  }
  return true;
}

template <class T>
bool readBare(Reader& r, std::vector<T>& out, Position) {
  if (!r.punct('[')) return false;
  std::vector<T> items;
  if (!r.punct(']')) {
    do {
      T item{};
      if (!readValue(r, item, Position::kTop)) return false;
      items.push_back(std::move(item));
    } while (r.punct(','));
    if (!r.punct(']')) return false;
  }
  out = std::move(items);
  return true;
}

template <class A, class B>
bool readBare(Reader& r, std::pair<A, B>& out, Position) {
  std::pair<A, B> v{};
  if (!r.punct('(') || !readValue(r, v.first, Position::kTop) || !r.punct(',') ||
      !readValue(r, v.second, Position::kTop) || !r.punct(')')) {
    return false;
  }
  out = std::move(v);
  return true;
}

template <class... Ts>
bool readBare(Reader& r, std::tuple<Ts...>& out, Position) {
  static_assert(sizeof...(Ts) >= 2, "tuples of two or more components");
  if (!r.punct('(')) return false;
  std::tuple<Ts...> v{};
  bool first = true;
  const bool ok = std::apply(
      [&](auto&... xs) {
        return ((((first ? (first = false, true) : r.punct(',')) && readValue(r, xs, Position::kTop))) && ...);
      },
      v);
  if (!ok || !r.punct(')')) return false;
  out = std::move(v);
  return true;
}

template <class T>
bool readBare(Reader& r, std::optional<T>& out, Position where) {
  if (r.word("Nothing")) {
    out.reset();
    return true;
  }
  if (where == Position::kJustArgument || !r.word("Just")) return false;
  T v{};
  if (!readValue(r, v, Position::kJustArgument)) return false;
  out = std::move(v);
  return true;
}

// A type's name in read_e errors, and whether it is an application that
// needs parentheses as an argument (Map [Char] [Char], Maybe Integer).
struct TypeName {
  std::string text;
  bool applied = false;
};

inline std::string asArgument(const TypeName& n) { return n.applied ? "(" + n.text + ")" : n.text; }

template <class T>
TypeName typeName();

template <class... Ts>
std::string joinTypeNames() {
  std::string out;
  ((out += (out.empty() ? "" : ","), out += typeName<Ts>().text), ...);
  return out;
}

// The type name of a tuple: its element type names, in parentheses.
template <class T>
struct TupleNames;
template <class... Ts>
struct TupleNames<std::tuple<Ts...>> {
  static std::string get() { return "(" + joinTypeNames<Ts...>() + ")"; }
};

template <class T>
TypeName typeName() {
  if constexpr (std::is_same_v<T, std::string>) {
    return {"[Char]", false};
  } else if constexpr (PrintedInteger<T>) {
    return {"Integer", false};
  } else if constexpr (std::is_same_v<T, StringMap>) {
    return {"Map [Char] [Char]", true};
  } else if constexpr (std::is_same_v<T, TimePoint>) {
    return {"UTCTime", false};
  } else if constexpr (IsVector<T>::value) {
    return {"[" + typeName<typename T::value_type>().text + "]", false};
  } else if constexpr (IsOptional<T>::value) {
    return {"Maybe " + asArgument(typeName<typename T::value_type>()), true};
  } else if constexpr (IsPair<T>::value) {
    return {"(" + joinTypeNames<typename T::first_type, typename T::second_type>() + ")", false};
  } else {
    static_assert(IsTuple<T>::value, "no reader for this type");
    return {TupleNames<T>::get(), false};
  }
}

// Throws UserError("read_e error: for type " + maybe_type + ": (" +
// showText(text) + ",Nothing)").
[[noreturn]] void throwReadError(const std::string& maybe_type, std::string_view text);

}  // namespace printed_detail

template <class T>
std::optional<T> safeRead(std::string_view text) {
  printed_detail::Reader reader(text);
  T value{};
  if (!printed_detail::readValue(reader, value, printed_detail::Position::kTop) || !reader.atWholeEnd()) {
    return std::nullopt;
  }
  return value;
}

// The name of T as read_e errors show it (Integer, [Char], ...).
template <class T>
std::string readTypeName() {
  return printed_detail::typeName<T>().text;
}

template <class T>
T read_e(std::string_view text) {
  std::optional<T> value = safeRead<T>(text);
  if (!value) {
    printed_detail::throwReadError("Maybe " + printed_detail::asArgument(printed_detail::typeName<T>()), text);
  }
  return std::move(*value);
}

}  // namespace quorvel
