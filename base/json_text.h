// JSON text: the one reader and the one writer of the program.
//
// Text is bytes. The reader copies every string byte that is not part of an
// escape unchanged (JSON from the game need not be valid UTF-8); an escape
// \uXXXX (a surrogate pair as one) is written as its UTF-8 bytes. Objects
// keep every member in the order of the text, duplicates included. What the
// reader refuses: anything outside the JSON grammar (RFC 8259), raw control
// bytes below 0x20 inside strings, a lone surrogate escape, a number too
// large for a double, and nesting deeper than kMaxJsonReadDepth.
//
// All functions are pure and safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json_value.h"

namespace quorvel {

// Deep enough for any JSON the game sends, shallow enough that reading,
// copying and freeing a value stay well inside a thread's stack.
inline constexpr int kMaxJsonReadDepth = 512;

// The text as one JSON value of any kind, with white space around it
// allowed and a UTF-8 byte order mark before it skipped; nothing when it is
// not exactly that.
std::optional<JsonValue> readJson(std::string_view text);

// Strict reading: the text must start with "{" or "[" at its first byte and
// be exactly one object or array (trailing white space allowed). Anything
// else fails with InternalError "Error decoding JSON: <reason>".
JsonValue readStrictJson(std::string_view text);

// Writing, without white space: strings byte for byte, with ", \ and the
// control bytes below 0x20 escaped (\b \f \n \r \t, others as \u00xx);
// integers as their digits; other numbers as writeJsonNumber writes them.
// A double that is not finite fails with UserError.
std::string writeJson(const JsonValue& value);
// An object or array written as is, any other value as a one-element array.
std::string writeStrictJson(const JsonValue& value);
// One double: whole numbers as their exact integer digits (-0 as 0), other
// numbers in the fewest digits that read back, plain for 0.1 <= |x| < 10^7,
// else d.ddde<exp> (5.0e-2).
std::string writeJsonNumber(double x);

}  // namespace quorvel
