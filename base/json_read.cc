/*
 * Parses JSON text into a JsonValue in one forward pass. value() picks a parser by the next byte,
 * and array() and object() call it again for what they hold, all moving the shared position pos_
 * forward. A failure records its reason and travels up as an empty optional. The two entry points
 * differ in what they accept at the start and in how they report failure: readJson() returns
 * nothing, while readStrictJson() throws with the reason and position.
 */
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

#include "base/exceptions.h"
#include "base/json_text.h"

namespace quorvel {

namespace {

// A recursive-descent reader over the bytes. Each failure names the byte
// offset where the text stopped being JSON.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::optional<JsonValue> whole(bool skip_bom) {
    if (skip_bom && text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    skipSpace();
    std::optional<JsonValue> v = value(0);
    if (!v) return std::nullopt;
    skipSpace();
    // One value must fill the whole text, so "1 2" fails here although "1" was read.
    if (pos_ != text_.size()) return fail("text after the value");
    return v;
  }

  const std::string& error() const { return error_; }
  std::size_t position() const { return pos_; }

 private:
  // Keeps the first reason, which is the innermost one. The returned nullopt converts to whichever
  // optional the caller returns.
  std::nullopt_t fail(const char* why) {
    if (error_.empty()) error_ = why;
    return std::nullopt;
  }

  bool atEnd() const { return pos_ >= text_.size(); }
  // Callers check atEnd() first, as there is no bounds check here.
  char peek() const { return text_[pos_]; }

  void skipSpace() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }

  bool literal(std::string_view word) {
    // substr() stops at the end of the text, so a cut-off word such as "tru" simply does not
    // match.
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // depth is the number of arrays and objects already open around this value; only entering
  // another one raises it.
  std::optional<JsonValue> value(int depth) {
    if (atEnd()) return fail("unexpected end of text");
    switch (peek()) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"': {
        std::optional<std::string> s = string();
        if (!s) return std::nullopt;
        return JsonValue(std::move(*s));
      }
      case 't':
        if (literal("true")) return JsonValue(true);
        break;
      case 'f':
        if (literal("false")) return JsonValue(false);
        break;
      case 'n':
        if (literal("null")) return JsonValue();
        break;
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number();
    }
    return fail("not a JSON value");
  }

  std::optional<JsonValue> array(int depth) {
    // Each level uses stack through recursion, so the limit turns extreme nesting into an ordinary
    // failure.
    if (depth > kMaxJsonReadDepth) return fail("nested too deeply");
    ++pos_;  // [
    JsonValue result = JsonValue::array();
    skipSpace();
    // The empty array is settled before the loop. After a comma the loop demands a value, which is
    // why "[1,]" fails.
    if (!atEnd() && peek() == ']') {
      ++pos_;
      return result;
    }
    for (;;) {
      skipSpace();
      std::optional<JsonValue> element = value(depth);
      if (!element) return std::nullopt;
      result.push_back(std::move(*element));
      skipSpace();
      if (atEnd()) return fail("unexpected end of text in an array");
      const char c = text_[pos_++];
      if (c == ']') return result;
      if (c != ',') return fail("expected ',' or ']'");
    }
  }

  std::optional<JsonValue> object(int depth) {
    if (depth > kMaxJsonReadDepth) return fail("nested too deeply");
    ++pos_;  // {
    JsonValue result = JsonValue::object();
    skipSpace();
    if (!atEnd() && peek() == '}') {
      ++pos_;
      return result;
    }
    for (;;) {
      skipSpace();
      if (atEnd() || peek() != '"') return fail("expected a member name");
      std::optional<std::string> name = string();
      if (!name) return std::nullopt;
      skipSpace();
      if (atEnd() || peek() != ':') return fail("expected ':'");
      ++pos_;
      skipSpace();
      std::optional<JsonValue> member = value(depth);
      if (!member) return std::nullopt;
      // Members are appended in text order, and a repeated name adds a second entry instead of
      // replacing the first.
      result.members().emplace_back(std::move(*name), std::move(*member));
      skipSpace();
      if (atEnd()) return fail("unexpected end of text in an object");
      const char c = text_[pos_++];
      if (c == '}') return result;
      if (c != ',') return fail("expected ',' or '}'");
    }
  }

  std::optional<unsigned> hex4() {
    // Checked once here, so the loop can read four bytes without testing for the end.
    if (text_.size() - pos_ < 4) return std::nullopt;
    unsigned code = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      code <<= 4;
      if (c >= '0' && c <= '9') {
        code |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        code |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        code |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    return code;
  }

  // Splits the code into groups of six bits from the low end, with the top bits in the lead byte.
  // For example 0x20AC takes the three-byte branch and gives E2 82 AC.
  static void appendUtf8(std::string& out, unsigned code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  // An escape \uXXXX names a UTF-16 unit: a high surrogate must be followed
  // by an escaped low one, and a low one never stands alone.
  bool unicodeEscape(std::string& out) {
    std::optional<unsigned> unit = hex4();
    if (!unit) return false;
    unsigned code = *unit;
    if (code >= 0xDC00 && code <= 0xDFFF) return false;
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (!literal("\\u")) return false;
      std::optional<unsigned> low = hex4();
      if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
      code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
    }
    appendUtf8(out, code);
    return true;
  }

  std::optional<std::string> string() {
    ++pos_;  // "
    std::string out;
    for (;;) {
      // Plain bytes go over in runs.
      std::size_t run = pos_;
      while (run < text_.size() && text_[run] != '"' && text_[run] != '\\' &&
             static_cast<unsigned char>(text_[run]) >= 0x20) {
        ++run;
      }
      // Bytes from 0x80 up belong to a run and are copied unchanged; the unsigned cast above keeps
      // them from counting as control bytes.
      out.append(text_, pos_, run - pos_);
      pos_ = run;
      if (atEnd()) return fail("unexpected end of text in a string");
      const char c = text_[pos_++];
      if (c == '"') return out;
      // The run stopped at a quote, a backslash or a byte below 0x20, so only the last is left
      // here.
      if (c != '\\') return fail("a control byte inside a string");
      if (atEnd()) return fail("unexpected end of text in a string");
      switch (text_[pos_++]) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u':
          if (!unicodeEscape(out)) return fail("an invalid \\u escape");
          break;
        default:
          return fail("an invalid escape");
      }
    }
  }

  std::size_t digits() {
    const std::size_t start = pos_;
    while (!atEnd() && peek() >= '0' && peek() <= '9') ++pos_;
    return pos_ - start;
  }

  // Checks the JSON grammar by hand first, because from_chars alone would accept forms such as
  // "01". Then it converts the checked span, choosing the type by form and size.
  std::optional<JsonValue> number() {
    const std::size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    const std::size_t int_start = pos_;
    const std::size_t int_digits = digits();
    if (int_digits == 0) return fail("a number without digits");
    // "0" and "0.5" pass, while "01" and "-01" fail, since int_start lies after the sign.
    if (int_digits > 1 && text_[int_start] == '0') return fail("a number with a leading zero");
    bool whole = true;
    if (!atEnd() && peek() == '.') {
      ++pos_;
      whole = false;
      if (digits() == 0) return fail("a number without digits after the point");
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      whole = false;
      if (!atEnd() && (peek() == '+' || peek() == '-')) ++pos_;
      if (digits() == 0) return fail("a number without digits in the exponent");
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    // Integers keep full precision where they fit: 9223372036854775808 is one too large for int64
    // and becomes a uint64, while 18446744073709551616 fits neither and falls through to double. A
    // fraction or exponent goes straight to double, so "1.0" is not stored as an integer.
    if (whole) {
      std::int64_t n = 0;
      if (std::from_chars(first, last, n).ec == std::errc()) return JsonValue(n);
      std::uint64_t u = 0;
      if (!negative && std::from_chars(first, last, u).ec == std::errc()) return JsonValue(u);
    }
    double x = 0;
    const auto [end, ec] = std::from_chars(first, last, x);
    if (ec == std::errc() && end == last) return JsonValue(x);
    if (ec != std::errc::result_out_of_range) return fail("an unreadable number");
    // Out of range: too large is refused, too small reads as zero. The
    // leading significant digit's power of ten tells which.
    long magnitude = exponentOf(int_start);
    if (text_[int_start] != '0') {
      // With 3 integer digits, "123e400" has magnitude 400 + 2 = 402 and is refused.
      magnitude += static_cast<long>(int_digits) - 1;
    } else {
      std::size_t i = int_start + 2;  // after "0."
      while (i < pos_ && text_[i] == '0') ++i;
      // For "0.001e-400" two zeros are skipped, so the magnitude is -400 - 3 = -403 and the result
      // is zero.
      magnitude -= static_cast<long>(i - (int_start + 2)) + 1;
    }
    // Numbers near 1 are within a double's range and do not get here, so the sign of the magnitude
    // is enough to tell the two cases apart.
    if (magnitude >= 0) return fail("a number too large");
    return JsonValue(negative ? -0.0 : 0.0);
  }

  // The decimal exponent of the number that begins at `from` and ends at
  // the current position (0 when it has none), bounded far beyond any
  // double's range.
  long exponentOf(std::size_t from) const {
    // The search can run past the number: in "[1,true]" it finds the e of "true". Anything at or
    // beyond pos_ therefore counts as no exponent.
    std::size_t e = text_.find_first_of("eE", from);
    if (e == std::string_view::npos || e >= pos_) return 0;
    ++e;
    bool minus = false;
    if (text_[e] == '+' || text_[e] == '-') minus = text_[e++] == '-';
    long n = 0;
    // Capping at every digit keeps an exponent of any length from overflowing the long.
    for (; e < pos_; ++e) n = std::min<long>(n * 10 + (text_[e] - '0'), 100000);
    return minus ? -n : n;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string error_;
};

}  // namespace

// Accepts any kind of value, also after a byte order mark or white space, and drops the failure's
// reason.
std::optional<JsonValue> readJson(std::string_view text) { return Reader(text).whole(true); }

JsonValue readStrictJson(std::string_view text) {
  // The first byte itself must open an object or array, so leading white space, a byte order mark
  // or a bare number is refused before parsing.
  if (text.empty() || (text.front() != '{' && text.front() != '[')) {
    throw InternalError("Error decoding JSON: the text is not an object or array");
  }
  Reader reader(text);
  std::optional<JsonValue> value = reader.whole(false);
  if (!value) {
    // The position is where the reader stood when it gave up, which can be just past the
    // unexpected byte: "[1 2]" reports byte 4, as the 2 at offset 3 had been consumed.
    throw InternalError("Error decoding JSON: " + reader.error() + " at byte " + std::to_string(reader.position()));
  }
  return std::move(*value);
}

}  // namespace quorvel
