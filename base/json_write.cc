/*
 * Turns a JsonValue into text by appending to one string that the whole recursion shares.
 * writeValue picks the form by kind, calls itself for elements and members, and passes strings and
 * member names to writeString and doubles to writeJsonNumber. What cannot be written raises
 * UserError, and the partly built text is dropped with it.
 */
#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/exceptions.h"
#include "base/json_text.h"

namespace quorvel {

namespace {

void writeString(std::string& out, const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;  // bytes above 127 pass unchanged
        }
    }
  }
  out += '"';
}

// depth counts the arrays and objects around v, 0 for the outermost value. Containers at depths 0
// to 511 are written and one at 512 raises; scalars return before that check, so they may still
// sit in the innermost container.
void writeValue(std::string& out, const JsonValue& v, int depth) {
  switch (v.kind()) {
    case JsonValue::Kind::Null:
      out += "null";
      return;
    case JsonValue::Kind::Boolean:
      out += v.asBoolean() ? "true" : "false";
      return;
    case JsonValue::Kind::Integer:
      out += std::to_string(v.asInteger());
      return;
    case JsonValue::Kind::Unsigned:
      out += std::to_string(v.asUnsigned());
      return;
    case JsonValue::Kind::Double:
      out += writeJsonNumber(v.asDouble());
      return;
    case JsonValue::Kind::String:
      writeString(out, v.asString());
      return;
    case JsonValue::Kind::Array:
    case JsonValue::Kind::Object:
      break;
  }
  // Every value the reader gives can be written; a deeper one is built by
  // hand and would only exhaust the stack.
  if (depth >= kMaxJsonReadDepth) {
    throw UserError("JSON value nested deeper than " + std::to_string(kMaxJsonReadDepth) + " levels");
  }
  bool first = true;
  if (v.isArray()) {
    out += '[';
    for (const JsonValue& element : v.elements()) {
      if (!first) out += ',';
      first = false;
      writeValue(out, element, depth + 1);
    }
    out += ']';
  } else {
    out += '{';
    for (const auto& [name, member] : v.members()) {
      if (!first) out += ',';
      first = false;
      writeString(out, name);
      out += ':';
      writeValue(out, member, depth + 1);
    }
    out += '}';
  }
}

}  // namespace

std::string writeJson(const JsonValue& value) {
  std::string out;
  writeValue(out, value, 0);
  return out;
}

std::string writeStrictJson(const JsonValue& value) {
  if (value.isArray() || value.isObject()) return writeJson(value);
  std::string out = "[";
  writeValue(out, value, 1);
  out += ']';
  return out;
}

std::string writeJsonNumber(double x) {
  if (!std::isfinite(x)) {
    throw UserError(std::string("A number that is not finite has no JSON form: ") +
                    (std::isnan(x) ? "nan" : (x > 0 ? "inf" : "-inf")));
  }
  // Doubles from 2^53 up have no fraction, so large values end here too; the largest has 309
  // digits, which fits the buffer.
  if (x == std::trunc(x)) {
    if (x == 0) return "0";  // also -0
    // glibc prints a whole double's exact decimal digits.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.0f", x);
    return buf;
  }
  // The shortest digits that read back as x: d[.ddd]e<exp>.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  const bool negative = sci.front() == '-';
  if (negative) sci.erase(0, 1);
  const std::size_t e = sci.find('e');
  std::string digits = sci.substr(0, e);
  // Without the point, digits and exponent describe the number: 123.45 comes as 1.2345e+02 and
  // leaves 12345 and 2.
  if (digits.size() > 1) digits.erase(1, 1);  // the point
  // stoi accepts the sign and the leading zero, so +02 becomes 2 and -02 becomes -2.
  const int exp = std::stoi(sci.substr(e + 1));
  std::string out = negative ? "-" : "";
  const double mag = std::fabs(x);
  if (mag >= 0.1 && mag < 1e7) {
    // With 12345 and 2, the first three digits go before the point, giving 123.45.
    if (exp >= 0) {
      // Not whole, so there are digits after the point.
      out +=
          digits.substr(0, static_cast<std::size_t>(exp) + 1) + "." + digits.substr(static_cast<std::size_t>(exp) + 1);
    } else {
      // From 0.1 up to 1 the exponent is -1, so no zero is added after the point: digits 25 give
      // 0.25.
      out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    }
  } else {
    // A lone digit gets a zero after the point: 0.05 gives 5.0e-2, while 12345678.5 gives
    // 1.23456785e7.
    out += digits.substr(0, 1) + "." + (digits.size() > 1 ? digits.substr(1) : "0") + "e" + std::to_string(exp);
  }
  return out;
}

}  // namespace quorvel
