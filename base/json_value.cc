/*
 * Gives JsonValue its number rules and its by-name access to object members. The constructor for
 * unsigned numbers settles which kind a whole number has, and operator== relies on that. Lookups
 * walk the member list in order, so duplicates are told apart by position alone.
 */
#include "base/json_value.h"

#include <limits>

namespace quorvel {

JsonValue::JsonValue(std::uint64_t n) {
  // One form per number: what fits the signed range is held signed.
  if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    value_ = static_cast<std::int64_t>(n);
  } else {
    value_ = n;
  }
}

JsonValue JsonValue::array(JsonArray elements) {
  JsonValue v;
  v.value_ = std::move(elements);
  return v;
}

JsonValue JsonValue::object(JsonMembers members) {
  JsonValue v;
  v.value_ = std::move(members);
  return v;
}

double JsonValue::asDouble() const {
  switch (kind()) {
    case Kind::Integer:
      return static_cast<double>(asInteger());
    case Kind::Unsigned:
      return static_cast<double>(asUnsigned());
    default:
      // A kind that is no number ends here as well and raises std::bad_variant_access.
      return std::get<double>(value_);
  }
}

// The pointer leads into this object's member list, so adding or erasing members can leave it
// dangling.
const JsonValue* JsonValue::findFirst(std::string_view name) const {
  if (!isObject()) return nullptr;
  for (const JsonMember& member : members()) {
    if (member.first == name) return &member.second;
  }
  return nullptr;
}

const JsonValue* JsonValue::findLast(std::string_view name) const {
  if (!isObject()) return nullptr;
  const JsonMembers& all = members();
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (it->first == name) return &it->second;
  }
  return nullptr;
}

JsonValue& JsonValue::operator[](std::string_view name) {
  JsonMembers& all = members();
  for (JsonMember& member : all) {
    if (member.first == name) return member.second;
  }
  // Appending may move the whole list, so a reference from an earlier call must not be used once a
  // new name is added.
  return all.emplace_back(std::string(name), JsonValue()).second;
}

void JsonValue::erase(std::string_view name) {
  JsonMembers& all = members();
  std::erase_if(all, [name](const JsonMember& member) { return member.first == name; });
}

bool operator==(const JsonValue& a, const JsonValue& b) {
  if (a.isNumber() && b.isNumber()) {
    if (a.kind() == b.kind()) return a.value_ == b.value_;
    if (a.kind() == JsonValue::Kind::Double || b.kind() == JsonValue::Kind::Double) {
      // The integer side is converted to double first, so 1 equals 1.0.
      return a.asDouble() == b.asDouble();
    }
    return false;  // a signed and an unsigned integer never hold the same value
  }
  return a.value_ == b.value_;
}

}  // namespace quorvel
