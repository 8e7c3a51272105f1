// JSON texts compared as values where member order is not the point: every
// object's members sorted by name (stably, so duplicates keep their order).
#pragma once

#include <algorithm>
#include <string_view>

#include "base/json_text.h"

namespace quorvel::testing {

inline JsonValue sortedMembers(JsonValue value) {
  if (value.isArray()) {
    for (JsonValue& element : value.elements()) element = sortedMembers(std::move(element));
  } else if (value.isObject()) {
    for (auto& member : value.members()) member.second = sortedMembers(std::move(member.second));
    std::stable_sort(value.members().begin(), value.members().end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  return value;
}

// The text read with the program's reader, members sorted; a text that does
// not read gives the string "unreadable: <text>", so a comparison shows it.
inline JsonValue unorderedJson(std::string_view text) {
  std::optional<JsonValue> value = readJson(text);
  if (!value) return JsonValue("unreadable: " + std::string(text));
  return sortedMembers(std::move(*value));
}

}  // namespace quorvel::testing
