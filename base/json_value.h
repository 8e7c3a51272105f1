// A JSON value as the program holds it: null, boolean, number, string, array
// or object.
//
// An object is an ordered list of members: the order of the text is kept and
// a name may occur more than once, so that what is read can be written back
// member for member. Each reader of an object says which member of a name
// counts (first, last or all). Strings are bytes, NULs included; nothing is
// validated or re-encoded.
//
// Numbers keep what the text said exactly where the program needs it: a
// whole number written without fraction or exponent that fits in 64 bits is
// held as that integer (signed, or unsigned above the signed range); every
// other number as the nearest double.
//
// A plain value type: copies are deep, and a value may be read from several
// threads at once while none writes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel {

class JsonValue;
using JsonMember = std::pair<std::string, JsonValue>;
using JsonArray = std::vector<JsonValue>;
using JsonMembers = std::vector<JsonMember>;

// One JSON value (see above); members keep their order and duplicates.
class JsonValue {
 public:
  enum class Kind { Null, Boolean, Integer, Unsigned, Double, String, Array, Object };

  JsonValue() = default;  // null
  JsonValue(std::nullptr_t) {}
  JsonValue(bool b) : value_(b) {}
  JsonValue(int n) : value_(static_cast<std::int64_t>(n)) {}
  JsonValue(std::int64_t n) : value_(n) {}
  JsonValue(std::uint64_t n);
  JsonValue(double x) : value_(x) {}
  JsonValue(std::string s) : value_(std::move(s)) {}
  JsonValue(std::string_view s) : value_(std::string(s)) {}
  JsonValue(const char* s) : value_(std::string(s)) {}

  static JsonValue array(JsonArray elements = {});
  static JsonValue object(JsonMembers members = {});

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  bool isNull() const { return kind() == Kind::Null; }
  bool isBoolean() const { return kind() == Kind::Boolean; }
  bool isNumber() const { return kind() == Kind::Integer || kind() == Kind::Unsigned || kind() == Kind::Double; }
  bool isString() const { return kind() == Kind::String; }
  bool isArray() const { return kind() == Kind::Array; }
  bool isObject() const { return kind() == Kind::Object; }

  // Each accessor requires the matching kind (std::bad_variant_access
  // otherwise).
  bool asBoolean() const { return std::get<bool>(value_); }
  std::int64_t asInteger() const { return std::get<std::int64_t>(value_); }
  std::uint64_t asUnsigned() const { return std::get<std::uint64_t>(value_); }
  // Any number as the nearest double.
  double asDouble() const;
  const std::string& asString() const { return std::get<std::string>(value_); }
  const JsonArray& elements() const { return std::get<JsonArray>(value_); }
  JsonArray& elements() { return std::get<JsonArray>(value_); }
  const JsonMembers& members() const { return std::get<JsonMembers>(value_); }
  JsonMembers& members() { return std::get<JsonMembers>(value_); }

  // Members of an object by name; nullptr when there is none (or when this
  // is no object).
  const JsonValue* findFirst(std::string_view name) const;
  const JsonValue* findLast(std::string_view name) const;

  // Building an object: the first member of the name, appended as null when
  // there is none. Requires an object.
  JsonValue& operator[](std::string_view name);
  // Removes every member of the name. Requires an object.
  void erase(std::string_view name);
  // Appends to an array.
  void push_back(JsonValue element) { elements().push_back(std::move(element)); }

  // Same kind (numbers compare by value across their kinds), same content,
  // members in the same order.
  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, JsonArray, JsonMembers>
      value_;
};

}  // namespace quorvel
