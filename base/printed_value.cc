/*
 * Prints texts, times, durations and names, and reads texts, string maps and UTC times back from
 * their printed form. Printing goes through the show overloads, with showText doing the quoting
 * and calendarText the dates. Reading moves a Reader along one text: value() runs the readBare of
 * the wanted type and, when that fails, tries again inside parentheses. The token readers put the
 * position back when they fail, so another form can be tried at the same place; escape and
 * numericEscape leave that to the literal readers that call them.
 */
#include "base/printed_value.h"

#include <time.h>

#include <cstdio>
#include <ctime>

#include "base/exceptions.h"

namespace quorvel {

namespace {

// Control names for the codes 0 to 32; 127 is DEL.
constexpr const char* kControlNames[33] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT",  "LF",
                                           "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
                                           "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US",  "SP"};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isSpaceByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b == 32 || (b >= 9 && b <= 13) || b == 160;
}

bool isWordStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
// Digits and the apostrophe may continue a word but not start one.
bool isWordByte(char c) { return isWordStart(c) || isDigit(c) || c == '\''; }

// The starting 99 is above the bases used here, so a byte that is no digit fails the same test as
// a digit too large for the base: 9 in base 8 gives -1.
int digitValue(char c, int base) {
  int v = 99;
  if (c >= '0' && c <= '9')
    v = c - '0';
  else if (c >= 'a' && c <= 'f')
    v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F')
    v = c - 'A' + 10;
  return v < base ? v : -1;
}

// The fraction of a second as printed: "" when zero, else "." and the six
// microsecond digits without trailing zeros.
std::string fractionText(std::int64_t micros) {
  if (micros == 0) return "";
  char buf[8];
  // Padding to six places keeps the zeros in front: 50000 becomes 050000 and then .05. The
  // trimming below must end because a nonzero digit remains.
  std::snprintf(buf, sizeof buf, "%06d", static_cast<int>(micros));
  std::string digits(buf);
  while (digits.back() == '0') digits.pop_back();
  return "." + digits;
}

// The sign is written apart so that it takes none of the four padded places: year -5 gives -0005.
// micros must lie in 0 to 999999.
std::string calendarText(long year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second,
                         std::int64_t micros) {
  char buf[64];
  const char* sign = year < 0 ? "-" : "";
  std::snprintf(buf, sizeof buf, "%s%04ld-%02u-%02u %02u:%02u:%02u", sign, year < 0 ? -year : year, month, day, hour,
                minute, second);
  return buf + fractionText(micros);
}

// Both markers are negative so that neither can be taken for a byte code, 0 to 255.
constexpr int kBadEscape = -2;
constexpr int kEmptyEscape = -1;

// Extra parentheses and nested lists beyond this depth make a read fail
// rather than exhaust the stack.
constexpr int kMaxDepth = 256;

}  // namespace

// ---------------------------------------------------------------- printing

std::string showText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  // The order of the tests matters: codes 7 to 13 also lie below 32, and the earlier test gives
  // them their one-letter escapes, such as \n for 10.
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const bool has_next = i + 1 < s.size();
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c >= 32 && c <= 126) {
      out += static_cast<char>(c);
    } else if (c >= 7 && c <= 13) {
      out += '\\';
      out += "abtnvfr"[c - 7];
    } else if (c < 32 || c == 127) {
      out += '\\';
      out += c == 127 ? "DEL" : kControlNames[c];
      // \SOH would read as one name.
      if (c == 14 && has_next && s[i + 1] == 'H') out += "\\&";
    } else {
      out += '\\';
      // Byte 200 before a 5 is written \200\&5; without the empty escape it would read back as
      // code 2005.
      out += std::to_string(c);
      // A numeric escape takes every digit that follows it.
      if (has_next && isDigit(s[i + 1])) out += "\\&";
    }
  }
  out += '"';
  return out;
}

std::string show(std::string_view s) { return showText(s); }
std::string show(const std::string& s) { return showText(s); }
// The pointer must not be null, since the length is found by looking for the closing NUL.
std::string show(const char* s) { return showText(s); }

std::string show(const StringMap& m) { return showTextPairs(m); }

std::string show(TimePoint t) {
  using namespace std::chrono;
  // floor rounds down before 1970 too, so the time of day is never negative: one nanosecond before
  // the epoch shows as 1969-12-31 23:59:59.999999.
  const auto micros = floor<microseconds>(t);
  const auto day = floor<days>(micros);
  const year_month_day ymd{day};
  const auto tod = (micros - day).count();
  const std::int64_t secs = tod / 1'000'000;
  return calendarText(static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                      static_cast<unsigned>(ymd.day()), static_cast<unsigned>(secs / 3600),
                      static_cast<unsigned>(secs / 60 % 60), static_cast<unsigned>(secs % 60), tod % 1'000'000) +
         " UTC";
}

// Without an abbreviation the zone is its offset in hours and minutes: -12600 seconds are 210
// minutes and give -0330.
std::string showZone(const char* abbreviation, long utc_offset_seconds) {
  if (abbreviation != nullptr && *abbreviation != '\0') return abbreviation;
  const char sign = utc_offset_seconds < 0 ? '-' : '+';
  const long minutes = (utc_offset_seconds < 0 ? -utc_offset_seconds : utc_offset_seconds) / 60;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%c%02ld%02ld", sign, minutes / 60, minutes % 60);
  return buf;
}

std::string show(const LocalTime& t) {
  using namespace std::chrono;
  const auto micros = floor<microseconds>(t.when);
  // Rounded down as well, so that the rest passed on as microseconds stays within 0 to 999999
  // before 1970.
  const auto secs = floor<seconds>(micros);
  const std::time_t when = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm fields{};
  // Printing cannot fail: a moment the platform cannot convert shows in UTC.
  if (localtime_r(&when, &fields) == nullptr) return show(t.when);
  return calendarText(fields.tm_year + 1900L, static_cast<unsigned>(fields.tm_mon + 1),
                      static_cast<unsigned>(fields.tm_mday), static_cast<unsigned>(fields.tm_hour),
                      static_cast<unsigned>(fields.tm_min), static_cast<unsigned>(fields.tm_sec),
                      (micros - secs).count()) +
         " " + showZone(fields.tm_zone, fields.tm_gmtoff);
}

std::string show(const TimeDiff& d) {
  const std::int64_t count = d.value.count();
  // Negated as unsigned because the lowest 64-bit value has no positive signed counterpart. A
  // count of -1500000 has the magnitude 1500000 and prints as -1.5s.
  const std::uint64_t magnitude = count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  // Appended piece by piece: g++ 12 warns (-Wrestrict, a false positive) on
  // a chain of temporaries that starts with a literal.
  std::string out = count < 0 ? "-" : "";
  out += std::to_string(magnitude / 1'000'000);
  out += fractionText(static_cast<std::int64_t>(magnitude % 1'000'000));
  out += 's';
  return out;
}

// A name and an already shown text come out as they stand, without the quotes and escapes of
// showText.
std::string show(const Name& n) { return n.name; }
std::string show(const Shown& s) { return s.text; }

namespace printed_detail {

std::string showSigned(std::intmax_t v) { return std::to_string(v); }
std::string showUnsigned(std::uintmax_t v) { return std::to_string(v); }

// ----------------------------------------------------------------- reading

void Reader::skipSpace() {
  while (pos_ < text_.size() && isSpaceByte(text_[pos_])) ++pos_;
}

// One line feed may remain, but no other space.
bool Reader::atWholeEnd() const { return pos_ == text_.size() || (pos_ + 1 == text_.size() && text_[pos_] == '\n'); }

// Space before the mark is consumed only together with it.
bool Reader::punct(char c) {
  const std::size_t start = pos_;
  skipSpace();
  if (pos_ < text_.size() && text_[pos_] == c) {
    ++pos_;
    return true;
  }
  pos_ = start;
  return false;
}

// Takes the whole word before comparing, so fromListX does not pass for fromList.
bool Reader::word(std::string_view expected) {
  const std::size_t start = pos_;
  skipSpace();
  const std::size_t begin = pos_;
  if (pos_ < text_.size() && isWordStart(text_[pos_])) {
    while (pos_ < text_.size() && isWordByte(text_[pos_])) ++pos_;
    if (text_.substr(begin, pos_ - begin) == expected) return true;
  }
  pos_ = start;
  return false;
}

// Gives sign and magnitude apart. magnitude is written only on success, while negative may change
// on a failure too. Space may stand between the minus and the digits.
bool Reader::integer(bool allow_minus, bool& negative, std::uintmax_t& magnitude) {
  const std::size_t start = pos_;
  auto fail = [&] {
    pos_ = start;
    return false;
  };
  skipSpace();
  negative = false;
  if (pos_ < text_.size() && text_[pos_] == '-') {
    if (!allow_minus) return fail();
    negative = true;
    ++pos_;
    skipSpace();
  }
  int base = 10;
  if (pos_ + 2 < text_.size() && text_[pos_] == '0') {
    const char prefix = text_[pos_ + 1];
    const int b = (prefix == 'x' || prefix == 'X') ? 16 : (prefix == 'o' || prefix == 'O') ? 8 : 0;
    // "0x" without a digit after it is the number 0 followed by a word.
    if (b != 0 && digitValue(text_[pos_ + 2], b) >= 0) {
      base = b;
      pos_ += 2;
    }
  }
  if (pos_ >= text_.size() || digitValue(text_[pos_], base) < 0) return fail();
  std::uintmax_t v = 0;
  const std::uintmax_t limit = std::numeric_limits<std::uintmax_t>::max();
  for (int d; pos_ < text_.size() && (d = digitValue(text_[pos_], base)) >= 0; ++pos_) {
    // Tested before multiplying, because unsigned overflow would wrap silently: v * base + d stays
    // within limit exactly when this test lets v through.
    if (v > (limit - static_cast<std::uintmax_t>(d)) / static_cast<std::uintmax_t>(base)) return fail();
    v = v * static_cast<std::uintmax_t>(base) + static_cast<std::uintmax_t>(d);
  }
  magnitude = v;
  return true;
}

// Digits of `base` after a backslash, as many as follow; codes above 255 are
// not characters.
int Reader::numericEscape(int base) {
  if (pos_ >= text_.size() || digitValue(text_[pos_], base) < 0) return kBadEscape;
  int v = 0;
  for (int d; pos_ < text_.size() && (d = digitValue(text_[pos_], base)) >= 0; ++pos_) {
    // The value stops growing past 255, so a long run of digits cannot overflow but is still
    // consumed: \3000 stays at 300 and is refused.
    if (v <= 255) v = v * base + d;
  }
  return v <= 255 ? v : kBadEscape;
}

// The escape after a backslash: a code, kEmptyEscape for \& and gaps (only
// inside text literals), or kBadEscape.
int Reader::escape(bool in_text) {
  if (pos_ >= text_.size()) return kBadEscape;
  const char c = text_[pos_];
  constexpr std::string_view kSingle = "\"\\'abtnvfr";
  constexpr unsigned char kSingleCodes[] = {'"', '\\', '\'', 7, 8, 9, 10, 11, 12, 13};
  if (const auto at = kSingle.find(c); at != std::string_view::npos) {
    ++pos_;
    return kSingleCodes[at];
  }
  if (c == '&') {
    if (!in_text) return kBadEscape;
    ++pos_;
    return kEmptyEscape;
  }
  if (isSpaceByte(c)) {
    if (!in_text) return kBadEscape;
    // A gap is a backslash, space and a second backslash; a literal can run across lines this way
    // without gaining a byte.
    skipSpace();
    if (pos_ >= text_.size() || text_[pos_] != '\\') return kBadEscape;
    ++pos_;
    return kEmptyEscape;
  }
  if (c == '^') {
    if (pos_ + 1 >= text_.size()) return kBadEscape;
    // The bytes @ to _ are 64 to 95 and stand for 0 to 31: \^A is 65 - 64 = 1.
    const auto code = static_cast<unsigned char>(text_[pos_ + 1]);
    if (code < 64 || code > 95) return kBadEscape;
    pos_ += 2;
    return code - 64;
  }
  if (c == 'o' || c == 'O' || c == 'x' || c == 'X') {
    ++pos_;
    return numericEscape(c == 'o' || c == 'O' ? 8 : 16);
  }
  if (isDigit(c)) return numericEscape(10);
  // The longest name wins: \SOH is 1, not 14 followed by H.
  std::string_view best;
  int code = kBadEscape;
  const std::string_view rest = text_.substr(pos_);
  for (int i = 0; i <= 33; ++i) {
    const std::string_view name = i == 33 ? "DEL" : kControlNames[i];
    if (rest.substr(0, name.size()) == name && name.size() > best.size()) {
      best = name;
      code = i == 33 ? 127 : i;
    }
  }
  // When no name matched, best is empty, the position stays and code is still kBadEscape.
  pos_ += best.size();
  return code;
}

bool Reader::textLiteral(std::string& out) {
  const std::size_t start = pos_;
  skipSpace();
  if (pos_ >= text_.size() || text_[pos_] != '"') {
    pos_ = start;
    return false;
  }
  ++pos_;
  // Built apart so that out changes only once the closing quote is found.
  std::string s;
  while (pos_ < text_.size()) {
    const char c = text_[pos_++];
    if (c == '"') {
      out = std::move(s);
      return true;
    }
    if (c != '\\') {
      s += c;
      continue;
    }
    const int code = escape(true);
    if (code == kBadEscape) break;
    if (code != kEmptyEscape) s += static_cast<char>(code);
  }
  pos_ = start;  // a bad escape or no closing quote
  return false;
}

bool Reader::charLiteral(char& out) {
  const std::size_t start = pos_;
  skipSpace();
  int code = kBadEscape;
  // The shortest literal takes three bytes. A quote right after the opening one is refused, so the
  // quote character itself must be written with a backslash.
  if (pos_ + 2 < text_.size() && text_[pos_] == '\'') {
    ++pos_;
    const char c = text_[pos_++];
    if (c == '\\')
      code = escape(false);
    else if (c != '\'')
      code = static_cast<unsigned char>(c);
  }
  // Code 0 is a character too, so only the negative markers are refused.
  if (code >= 0 && pos_ < text_.size() && text_[pos_] == '\'') {
    ++pos_;
    out = static_cast<char>(code);
    return true;
  }
  pos_ = start;
  return false;
}

// ['a','b'] with optional parentheses around each literal.
bool Reader::charList(std::string& out) {
  const std::size_t start = pos_;
  if (!punct('[')) return false;
  std::string s;
  // An empty list is complete at once. After a comma a literal must follow, so ['a',] fails.
  bool ok = punct(']');
  while (!ok) {
    int parens = 0;
    while (punct('(')) ++parens;
    char c = 0;
    if (!charLiteral(c)) break;
    while (parens > 0 && punct(')')) --parens;
    if (parens != 0) break;
    s += c;
    if (punct(']'))
      ok = true;
    else if (!punct(','))
      break;
  }
  if (!ok) {
    pos_ = start;
    return false;
  }
  out = std::move(s);
  return true;
}

// "ab" and ['a','b'] give the same text. textLiteral restores the position when it fails, so
// charList starts at the same place.
bool Reader::textValue(std::string& out) { return textLiteral(out) || charList(out); }

// Moves only on success and skips no space, so a field such as "1:" or " 1" is refused.
bool Reader::twoDigits(int& out) {
  if (pos_ + 1 >= text_.size() || !isDigit(text_[pos_]) || !isDigit(text_[pos_ + 1])) return false;
  out = (text_[pos_] - '0') * 10 + (text_[pos_ + 1] - '0');
  pos_ += 2;
  return true;
}

bool Reader::utcTime(TimePoint& out) {
  using namespace std::chrono;
  const std::size_t start = pos_;
  auto fail = [&] {
    pos_ = start;
    return false;
  };
  auto expect = [&](char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  };
  skipSpace();
  const bool bc = expect('-');
  long year_number = 0;
  int year_digits = 0;
  for (; pos_ < text_.size() && isDigit(text_[pos_]); ++pos_, ++year_digits) {
    // The cap keeps a long run of digits from overflowing; such a year ends at 100000 or more and
    // the test against 32767 refuses it.
    if (year_number < 100000) year_number = year_number * 10 + (text_[pos_] - '0');
  }
  int mon = 0, dd = 0, hour = 0, minute = 0, second = 0;
  if (year_digits < 4 || !expect('-') || !twoDigits(mon) || !expect('-') || !twoDigits(dd)) return fail();
  if (pos_ >= text_.size() || !isSpaceByte(text_[pos_])) return fail();
  skipSpace();
  if (!twoDigits(hour) || !expect(':') || !twoDigits(minute) || !expect(':') || !twoDigits(second)) return fail();
  std::int64_t micros = 0;
  if (expect('.')) {
    int places = 0;
    for (; pos_ < text_.size() && isDigit(text_[pos_]); ++pos_, ++places) {
      // The clock counts microseconds; a finer digit would be lost.
      if (places >= 6 && text_[pos_] != '0') return fail();
      if (places < 6) micros = micros * 10 + (text_[pos_] - '0');
    }
    if (places == 0) return fail();
    // Fills up to six places: .5 gives 5 after one place and becomes 500000.
    for (; places < 6; ++places) micros *= 10;
  }
  // word would also accept UTC with no space before it, so the space is tested first.
  if (pos_ >= text_.size() || !isSpaceByte(text_[pos_]) || !word("UTC")) return fail();

  // std::chrono::year holds -32767 to 32767, so a larger number must be refused before one is
  // built.
  if (year_number > 32767) return fail();
  const year_month_day ymd{year{static_cast<int>(bc ? -year_number : year_number)}, month{static_cast<unsigned>(mon)},
                           day{static_cast<unsigned>(dd)}};
  // ok() refuses days the calendar lacks, such as February 30; a leap second written as 60 is
  // refused too.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return fail();
  const std::int64_t total = static_cast<std::int64_t>(sys_days{ymd}.time_since_epoch().count()) * 86'400'000'000 +
                             ((hour * 60 + minute) * 60 + second) * std::int64_t{1'000'000} + micros;
  // TimePoint counts nanoseconds in 64 bits: roughly the years 1678 to 2261.
  const auto lowest = ceil<microseconds>(TimePoint::min()).time_since_epoch().count();
  const auto highest = floor<microseconds>(TimePoint::max()).time_since_epoch().count();
  // Going to nanoseconds multiplies the count by 1000, so the range is tested before that step.
  // The bounds are rounded inwards, so an accepted total cannot overflow.
  if (total < lowest || total > highest) return fail();
  out = TimePoint{duration_cast<TimePoint::duration>(microseconds{total})};
  return true;
}

bool Reader::value(const void* type_tag, Position where, BareRead bare, void* out) {
  if (aborted_) return false;
  const std::size_t start = pos_;
  const auto key = std::make_tuple(type_tag, start, static_cast<int>(where));
  // What failed at this place in this role would fail again; remembering it keeps nested
  // alternatives from reading the same text over and over.
  if (failures_.count(key) != 0) return false;
  if (depth_ >= kMaxDepth) {
    // With this set, further calls of value fail at their first test, so the read unwinds without
    // trying other forms.
    aborted_ = true;
    return false;
  }
  ++depth_;
  bool ok = bare(*this, out, where);
  if (!ok && !aborted_) {
    // bare may have stopped anywhere, so the attempt with parentheses goes back to the start.
    pos_ = start;
    // Inside parentheses a value stands anywhere again: Just (-3).
    ok = punct('(') && value(type_tag, Position::kTop, bare, out) && punct(')');
  }
  --depth_;
  if (!ok) {
    pos_ = start;
    // A failure caused by the depth limit says nothing about this text, so it is not remembered.
    if (!aborted_) failures_.insert(key);
  }
  return ok;
}

bool readBare(Reader& r, std::string& out, Position) { return r.textValue(out); }

bool readBare(Reader& r, StringMap& out, Position where) {
  // After Just a map needs parentheses: value() fails here first, then takes the "(" and calls
  // again with kTop, where fromList is accepted.
  if (where == Position::kJustArgument || !r.word("fromList")) return false;
  Pairs pairs;
  if (!readValue(r, pairs, Position::kTop)) return false;
  StringMap m;
  for (auto& [key, value] : pairs) m[std::move(key)] = std::move(value);  // the last pair of a key wins
  out = std::move(m);
  return true;
}

bool readBare(Reader& r, TimePoint& out, Position) { return r.utcTime(out); }

void throwReadError(const std::string& maybe_type, std::string_view text) {
  // The input is quoted through showText, so control bytes appear in the message as escapes.
  throw UserError("read_e error: for type " + maybe_type + ": (" + showText(text) + ",Nothing)");
}

}  // namespace printed_detail
}  // namespace quorvel
