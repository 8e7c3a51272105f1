#include "base/script_ids.h"

#include <cmath>

#include "base/printed_value.h"

namespace quorvel {

namespace {

// Decimal digits with an optional sign and the white space the whole-text
// rule allows: an integer that only its size kept from reading.
bool isDecimalInteger(std::string_view text) {
  std::size_t i = text.find_first_not_of(" \t\n\r\f\v");
  if (i == std::string_view::npos) return false;
  if (text[i] == '-') ++i;
  const std::size_t digits = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i == digits) return false;
  return i == text.size() || (i + 1 == text.size() && text[i] == '\n');
}

}  // namespace

ScriptIdReading readScriptId(std::string_view text) {
  if (std::optional<std::int64_t> n = safeRead<std::int64_t>(text)) {
    if (*n > kMaxExactScriptInteger || *n < -kMaxExactScriptInteger) return {ScriptIdReading::Kind::TooLarge, 0};
    return {ScriptIdReading::Kind::Exact, *n};
  }
  if (isDecimalInteger(text)) return {ScriptIdReading::Kind::TooLarge, 0};
  return {ScriptIdReading::Kind::NotAnInteger, 0};
}

bool isWithinScriptIdRange(double x) {
  return std::fabs(x) <= static_cast<double>(kMaxExactScriptInteger);
}

std::string droppedIdLine(std::string_view what, std::string_view id) {
  return "Dropped " + std::string(what) + " " + std::string(id) +
         ": beyond 2^53, the largest whole number a script holds exactly";
}

}  // namespace quorvel
