// Whole numbers that reach scripts as Lua numbers (item ids, choice
// numbers).
//
// Lua 5.1 holds every number as a double, so a whole number is exact only up
// to 2^53 in magnitude: beyond that two ids could read as one. Such a number
// is no usable id; whoever meets it leaves its row out, and one such row
// never fails the rest of a table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel {

inline constexpr std::int64_t kMaxExactScriptInteger = std::int64_t{1} << 53;

// What readScriptId made of a text: an exact integer, one too large, or none.
struct ScriptIdReading {
  enum class Kind { Exact, TooLarge, NotAnInteger };
  Kind kind = Kind::NotAnInteger;
  std::int64_t value = 0;  // when Exact
};

// The text read as a printed integer (the whole-text rule of safeRead).
// TooLarge: an integer beyond 2^53 in magnitude, also one beyond 64 bits
// written in decimal digits.
ScriptIdReading readScriptId(std::string_view text);

// Whether a number a script passed lies within 2^53 in magnitude (NaN does
// not).
bool isWithinScriptIdRange(double x);

// The printed line for a row left out: "Dropped <what> <id>: beyond 2^53,
// the largest whole number a script holds exactly".
std::string droppedIdLine(std::string_view what, std::string_view id);

}  // namespace quorvel
