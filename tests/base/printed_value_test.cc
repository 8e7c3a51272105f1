/*
 * Pins the text form that show() prints and safeRead() reads back, in the style of Haskell's Show
 * and Read: quoted byte strings, integers, lists, tuples, optionals, maps and UTC times. Most
 * tables go through three helpers, for both directions, for spellings that are accepted but not
 * printed, and for refusals. A text is read whole or not at all: leading white space and one final
 * line feed pass, while other trailing characters make the result nullopt. read_e accepts the same
 * forms but throws a UserError that names the type and quotes the input.
 */
#include "base/printed_value.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>

#include "base/exceptions.h"

namespace quorvel {
namespace {

using namespace std::chrono;
using namespace std::string_literals;

// Adds the parts up as a UTC moment without checking their ranges, so an hour of 25 would silently
// run into the next day.
TimePoint at(year_month_day ymd, hours h, minutes m, seconds s, microseconds us = microseconds{0}) {
  return TimePoint{sys_days{ymd}.time_since_epoch() + h + m + s + us};
}

// Prints as `printed`, and `printed` reads back as the value, alone and with
// one line feed after it.
template <class T>
void expectRoundTrip(const T& value, const std::string& printed) {
  // The tables share these few lines, so the trace is what tells which case failed.
  SCOPED_TRACE(printed);
  EXPECT_EQ(show(value), printed);
  EXPECT_EQ(safeRead<T>(printed), std::optional<T>(value));
  EXPECT_EQ(safeRead<T>(printed + "\n"), std::optional<T>(value));
}

// The expected value is wrapped in one more optional. For T = std::optional<int>, a read "Nothing"
// is then a present value that holds nullopt, which differs from a failed read.
template <class T>
void expectReads(const std::string& text, const T& value) {
  SCOPED_TRACE(text);
  EXPECT_EQ(safeRead<T>(text), std::optional<T>(value));
}

// Here nullopt is the outer optional, the refusal itself. A "Nothing" that was read successfully
// would be a present value and fail this check.
template <class T>
void expectUnreadable(const std::string& text) {
  SCOPED_TRACE(text);
  EXPECT_EQ(safeRead<T>(text), std::nullopt);
}

// ------------------------------------------------------------------ texts

TEST(PrintedText, PrintsTheTableAndReadsBack) {
  // Literals are split after a hex escape because C++ takes all hex digits that follow into it:
  // "\xE9" "1" is two bytes, while "\xE91" would be one oversized code. The printed form has the
  // same trouble with decimal codes. Byte E9 is 233, and with a 1 straight after it the text would
  // read as \2331, so \& is put between them. The s suffix keeps NUL bytes inside a text.
  const struct {
    std::string text;
    std::string printed;
  } cases[] = {
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\tx", R"("\tx")"},
      {"It's", R"("It's")"},
      {"\xE9" "1", R"("\233\&1")"},  // the digit would extend the code
      {"\xE9" "7\xE9\xE9", R"("\233\&7\233\233")"},
      {"\xE9", R"("\233")"},  // the closing quote needs no separator
      {"\xE9" "a\xFF" "0", R"("\233a\255\&0")"},
      {"\x0E" "H", R"("\SO\&H")"},  // \SOH would read as one name
      {"\x01" "H", R"("\SOHH")"},
      {"\x0E" "I\x0E" "1\x0E", R"("\SOI\SO1\SO")"},
      {"\"\\\n\t\xE9", R"("\"\\\n\t\233")"},
      {"\x07\x08\x09\x0A\x0B\x0C\x0D", R"("\a\b\t\n\v\f\r")"},
      {"\0\x06\x0F\x10\x1B\x1F"s, R"("\NUL\ACK\SI\DLE\ESC\US")"},
      {"\x7F" "H~ ", R"("\DELH~ ")"},
      {"\x80\x0E\xE9", R"("\128\SO\233")"},
  };
  for (const auto& c : cases) {
    expectRoundTrip(c.text, c.printed);
    // showText and show must agree on texts, since later tests use either one.
    EXPECT_EQ(showText(c.text), c.printed);
  }
}

TEST(PrintedText, ReadsEveryEscapeForm) {
  // Hex 41, octal 101 and decimal 65 all give 'A', and leading zeros do not matter. \^A is the
  // letter's code less 64, so 65 gives 1 and '_', 95, gives 31. The longest name wins: \SOH is
  // byte 1, and \& is needed to get byte 14 followed by H. A gap, white space between two
  // backslashes, adds nothing to the text. A list of characters reads as a text too.
  const struct {
    std::string input;
    std::string text;
  } cases[] = {
      {R"("\x41\o101\65\^A")", "AAA\x01"},
      {R"("\X41\O101\x00ff\o377\0065")", "AA\xFF\xFF" "A"},
      {R"("\SO\&H")", "\x0E" "H"},
      {R"("\SOH")", "\x01"},
      {R"("\SO")", "\x0E"},
      {R"("\NUL\BEL\BS\HT\LF\VT\FF\CR\SP\DEL")", "\0\a\b\t\n\v\f\r \x7F"s},
      {R"("\^@\^[\^\\^]\^^\^_")", "\0\x1B\x1C\x1D\x1E\x1F"s},
      {R"("\'\"")", "'\""},
      {R"("a\&b\&")", "ab"},
      {"\"a\\ \t\n\xA0\\b\"", "ab"},  // a gap
      {"\"\n\x01\xE9'\"", "\n\x01\xE9'"},  // raw bytes stand for themselves
      {R"("\255")", "\xFF"},
      {"['a','b']", "ab"},
      {"[]", ""},
      {R"([ 'a' , '\n','\'' ,'"', ('\233'), (('\SOH'))])", "a\n'\"\xE9\x01"},
      {R"(("a"))", "a"},
      {"\xA0 \t\v\r\n((\"a\"))", "a"},
      {"(['x'])\n", "x"},
  };
  for (const auto& c : cases) expectReads(c.input, c.text);
}

TEST(PrintedText, RefusesBrokenLiterals) {
  // 255 is the largest code, so \256, \x100 and \o400, which are all 256, are refused in each
  // base. The long run of nines exceeds 64 bits; a reader that let the sum wrap around could land
  // on a valid byte. White space may lead but not trail, apart from a single line feed, so "\r\n"
  // at the end is refused as well.
  const char* cases[] = {
      R"("abc)",          // no closing quote
      R"("\256")",        // a character is a byte
      R"("\1114112")",
      R"("\99999999999999999999999")",
      R"("\x100")",
      R"("\o400")",
      R"("\q")",          // not an escape
      R"("\^a")",
      R"("\x")",
      R"("\o8")",
      R"("\ a")",         // a gap must close with a backslash
      R"("\S")",
      "['']",
      "[''']",
      "['ab']",
      R"(['\&'])",        // \& and gaps belong to text literals only
      "['a',]",
      "['a' 'b']",
      "['a'",
      "'a'",              // one character is not a text
      "(\"a\"",
      "\"a\")",
      "",
      "   ",
      "\"a\" ",
      "\"a\"\n\n",
      "\"a\"\r\n",
      "\"a\"\"b\"",
  };
  for (const char* c : cases) expectUnreadable<std::string>(c);
}

// Random byte strings, leaning on the bytes that need care, print as ASCII,
// read back unchanged, and no proper prefix of the printed form reads.
TEST(PrintedText, EveryByteRoundTrips) {
  // The seed is fixed and the standard fixes what mt19937 yields, so a failing round comes back on
  // the next run.
  std::mt19937 rng(20120115);
  const std::string tricky = "H0 9\"\\'&^\x0E\x01\x7F\xE9\xA0\n";
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int length = static_cast<int>(rng() % 12);
    for (int i = 0; i < length; ++i) {
      // About half of the bytes come from the tricky set, which makes pairs such as \x0E before H
      // or \xE9 before a digit frequent; uniform bytes would seldom give them.
      text += rng() % 2 == 0 ? tricky[rng() % tricky.size()] : static_cast<char>(rng() % 256);
    }
    const std::string printed = showText(text);
    // Where char is signed, a raw byte above 127 is negative and fails the lower bound; where it
    // is unsigned, it fails the upper one.
    for (char c : printed) ASSERT_TRUE(c >= 32 && c <= 126) << printed;
    ASSERT_EQ(safeRead<std::string>(printed), text) << printed;
    // The closing quote is the last character, so each shorter piece lacks it. A piece that ends
    // in an escaped quote, such as "a\", must not pass for a closed text.
    for (std::size_t cut = 0; cut < printed.size(); ++cut) {
      ASSERT_EQ(safeRead<std::string>(printed.substr(0, cut)), std::nullopt) << printed.substr(0, cut);
    }
  }
  // Covers each byte alone, before a digit that could extend a decimal code, and before H, which
  // could turn \SO into \SOH.
  for (int b = 0; b < 256; ++b) {
    const std::string text(1, static_cast<char>(b));
    ASSERT_EQ(safeRead<std::string>(showText(text)), text) << b;
    ASSERT_EQ(safeRead<std::string>(showText(text + "1")), text + "1") << b;
    ASSERT_EQ(safeRead<std::string>(showText(text + "H")), text + "H") << b;
  }
}

// --------------------------------------------------------------- integers

TEST(PrintedInteger, ReadsTheIntegerForms) {
  // A leading zero does not mean octal: 007 is 7, and only 0o or 0O switches the base. The minus
  // may stand apart from its digits. The smallest value has a magnitude one above the largest, so
  // it cannot be read as a positive std::int64_t and then negated.
  const struct {
    const char* input;
    std::int64_t value;
  } cases[] = {
      {"12", 12},   {"-3", -3},        {"- 3", -3},      {"0x1F", 31},   {"0X1f", 31},     {"0o17", 15},
      {"0O17", 15}, {"007", 7},        {"(-7)", -7},     {"((12))", 12}, {" \t12", 12},    {"12\n", 12},
      {"\n12", 12}, {"-0", 0},         {"( - 3 )", -3},  {"-0x10", -16}, {"0", 0},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) expectReads<std::int64_t>(c.input, c.value);
}

TEST(PrintedInteger, RefusesOtherNumbers) {
  // Parentheses may enclose a signed number but not come between sign and digits: (-7) reads, -(3)
  // does not. A fraction or an exponent is refused even where the value would be whole, as in 1.0.
  const char* cases[] = {"1.0", "1e3", "+1",  "",     "12 ", "12\n\n", "a",    "--3", "-(3)",
                         "- -3", "0x",  "0x1G", "1 2", "12a", "(12",   "12)",  "\"12\"",
                         "9223372036854775808", "-9223372036854775809", "99999999999999999999999"};
  for (const char* c : cases) expectUnreadable<std::int64_t>(c);
}

// The value is checked against the requested type instead of being narrowed into it. A plain cast
// would turn 256 into 0 for std::uint8_t and -1 into 4294967295 for std::uint32_t. -0 equals 0 and
// so passes even for an unsigned type.
TEST(PrintedInteger, OutOfRangeForTheFieldIsAbsent) {
  EXPECT_EQ(safeRead<int>("2147483647"), 2147483647);
  EXPECT_EQ(safeRead<int>("-2147483648"), std::numeric_limits<int>::min());
  EXPECT_EQ(safeRead<int>("2147483648"), std::nullopt);
  EXPECT_EQ(safeRead<int>("-2147483649"), std::nullopt);
  EXPECT_EQ(safeRead<std::uint32_t>("-1"), std::nullopt);
  EXPECT_EQ(safeRead<std::uint32_t>("-0"), 0u);
  EXPECT_EQ(safeRead<std::uint8_t>("255"), 255);
  EXPECT_EQ(safeRead<std::uint8_t>("256"), std::nullopt);
  EXPECT_EQ(safeRead<std::uint64_t>("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(show(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(show(std::uint64_t{18446744073709551615u}), "18446744073709551615");
  // std::int8_t is a character type, which a stream would print as a raw byte; it has to come out
  // as a number.
  EXPECT_EQ(show(std::int8_t{-5}), "-5");
}

// ------------------------------------------------------ compound values

TEST(PrintedCompound, RoundTripsTheStoredShapes) {
  // No spaces follow the commas. Pairs prints as a plain list in its own order, while a StringMap
  // carries fromList in front, so the text shows which of the two it holds.
  expectRoundTrip(std::vector<std::string>{"character", "ascension", "day"}, R"(["character","ascension","day"])");
  expectRoundTrip(std::vector<std::string>{}, "[]");
  expectRoundTrip(Pairs{{"action", "use"}, {"which", "1"}}, R"([("action","use"),("which","1")])");
  expectRoundTrip(std::make_tuple(StringMap{}, StringMap{{"a", "1"}}, StringMap{}),
                  R"((fromList [],fromList [("a","1")],fromList []))");
  using State = std::vector<std::pair<std::string, StringMap>>;
  expectRoundTrip(State{{"character", {{"k", "v"}}}, {"ascension", {}}, {"day", {}}},
                  R"([("character",fromList [("k","v")]),("ascension",fromList []),("day",fromList [])])");
  expectRoundTrip(std::vector<Pairs>{{{"id", "1"}, {"name", "a"}}, {{"id", "2"}, {"name", "b"}}},
                  R"([[("id","1"),("name","a")],[("id","2"),("name","b")]])");
  expectRoundTrip(std::vector<std::pair<std::string, std::vector<std::int64_t>>>{{"x", {1, 2, 3}}, {"y", {7}}},
                  R"([("x",[1,2,3]),("y",[7])])");
  expectRoundTrip(std::make_pair(std::int64_t{1234}, std::optional<std::string>("1200")), R"((1234,Just "1200"))");
  expectRoundTrip(std::make_pair(std::int64_t{1234}, std::optional<std::string>()), "(1234,Nothing)");
  expectRoundTrip(std::make_tuple(1234, "x"s, 0), R"((1234,"x",0))");
  // Between brackets and commas a negative number stands bare; it takes parentheses only as the
  // argument of Just.
  expectRoundTrip(std::vector<int>{-3, 4}, "[-3,4]");
  expectRoundTrip(std::vector<std::vector<int>>{{}, {1}, {-2, 3}}, "[[],[1],[-2,3]]");
}

TEST(PrintedCompound, OptionalValuesTakeParenthesesOnlyWhereNeeded) {
  // What follows Just is an argument, so a form made of several parts, such as fromList [], -3 or
  // Just 5, is put in parentheses. Single words, quoted texts, lists and tuples already hold
  // together and stay bare. The rule applies again at each level, as in Just (Just (Just (-1))).
  expectRoundTrip(std::optional<StringMap>(StringMap{}), "Just (fromList [])");
  expectRoundTrip(std::optional<int>(-3), "Just (-3)");
  expectRoundTrip(std::optional<int>(5), "Just 5");
  expectRoundTrip(std::optional<int>(), "Nothing");
  expectRoundTrip(std::optional<std::string>("1200"), R"(Just "1200")");
  expectRoundTrip(std::optional<Pairs>(Pairs{{"action", "use"}}), R"(Just [("action","use")])");
  expectRoundTrip(std::optional<std::optional<int>>(std::optional<int>(5)), "Just (Just 5)");
  expectRoundTrip(std::optional<std::optional<int>>(std::optional<int>()), "Just Nothing");
  using Triple = std::optional<std::optional<std::optional<int>>>;
  expectRoundTrip(Triple(std::optional<std::optional<int>>(std::optional<int>(-1))), "Just (Just (Just (-1)))");
  expectRoundTrip(std::vector<std::optional<int>>{-3, std::nullopt, 0}, "[Just (-3),Nothing,Just 0]");
  expectRoundTrip(std::optional<std::pair<int, int>>(std::make_pair(-1, -2)), "Just (-1,-2)");
  EXPECT_EQ(show(std::optional<Shown>(Shown{"/inventory.php?which=2"})), "Just /inventory.php?which=2");
}

TEST(PrintedCompound, ReadsLenientForms) {
  // White space, the byte A0 included, may stand before each token, and extra parentheses around a
  // value at each depth. Just and fromList need no space before a bracket, because the bracket
  // ends the word.
  expectReads("\t[ (\xA0\"a\" ,\n\"1\" ) , ( \"b\",\"2\")\r]\n", Pairs{{"a", "1"}, {"b", "2"}});
  expectReads(R"((("a","1")))", std::make_pair("a"s, "1"s));
  expectReads(R"((("a"),(("1"))))", std::make_pair("a"s, "1"s));
  expectReads("([1])", std::vector<int>{1});
  expectReads("[(1),((2)),( -3 )]", std::vector<int>{1, 2, -3});
  expectReads(R"((['a'],"b"))", std::make_pair("a"s, "b"s));
  expectReads("Just(-3)", std::optional<int>(-3));
  expectReads("Just  ( fromList [] )", std::optional<StringMap>(StringMap{}));
  expectReads("(Just 5)", std::optional<int>(5));
  expectReads("((Nothing))", std::optional<int>());
  expectReads("Just((Just 5))", std::optional<std::optional<int>>(5));
  expectReads("fromList[]", StringMap{});
  expectReads("(fromList [])", StringMap{});
  expectReads("fromList ([(\"a\",\"1\")])", StringMap{{"a", "1"}});
  // Of the five opening parentheses the nested pair needs two. The other three are extra, which
  // shows only from where the commas and closing ones fall.
  expectReads("(((((1,2),3))))", std::make_pair(std::make_pair(1, 2), 3));
}

TEST(PrintedCompound, RefusesBrokenShapes) {
  // An empty place before or after a comma is not an element, and nothing but one line feed may
  // follow the closing bracket.
  expectUnreadable<std::vector<int>>("[1,]");
  expectUnreadable<std::vector<int>>("[,1]");
  expectUnreadable<std::vector<int>>("[1 2]");
  expectUnreadable<std::vector<int>>("[1");
  expectUnreadable<std::vector<int>>("1]");
  expectUnreadable<std::vector<int>>("[]]");
  expectUnreadable<std::vector<int>>("[] ");
  expectUnreadable<std::vector<int>>("[]\n\n");
  expectUnreadable<std::vector<int>>("[]\r\n");
  expectUnreadable<std::vector<int>>("[][]");
  expectUnreadable<std::pair<std::string, std::string>>(R"(("a"))");
  expectUnreadable<std::pair<std::string, std::string>>(R"(("a","b","c"))");
  expectUnreadable<std::pair<std::string, std::string>>(R"(("a","b")");
  // Elements are not converted: a number where a text belongs refuses the whole pair.
  expectUnreadable<std::pair<std::string, std::string>>(R"(("a",1))");
  expectUnreadable<std::pair<std::string, std::string>>("failed");
  expectUnreadable<std::tuple<int, int, int>>("(1,2)");
  // After Just, a negative number, a map and a present value need parentheses.
  expectUnreadable<std::optional<int>>("Just -3");
  expectUnreadable<std::optional<StringMap>>("Just fromList []");
  expectUnreadable<std::optional<std::optional<int>>>("Just Just 5");
  // Just5 is one word and not Just followed by 5, unlike Just(-3), where the parenthesis ends the
  // word.
  expectUnreadable<std::optional<int>>("Just5");
  expectUnreadable<std::optional<int>>("just 5");
  expectUnreadable<std::optional<int>>("Just");
  expectUnreadable<std::optional<int>>("Nothing\n\n");
  expectUnreadable<std::optional<int>>("Nothing 5");
  expectUnreadable<StringMap>("fromList");
  expectUnreadable<StringMap>("fromListx []");
  expectUnreadable<StringMap>("FromList []");
  // A bare list is no map, even an empty one; the word fromList is required.
  expectUnreadable<StringMap>("[]");
  expectUnreadable<StringMap>(R"(fromList [("a",1)])");
  expectUnreadable<StringMap>(R"(fromList [("a","b","c")])");
  expectUnreadable<StringMap>(R"(fromList [("a","b")] )");
}

TEST(PrintedCompound, NestingBeyondTheLimitIsRefusedNotACrash) {
  // A reader that calls itself once for each parenthesis could use up the stack at this depth, so
  // the answer has to be nullopt before that.
  const std::string deep = std::string(100000, '(') + "1" + std::string(100000, ')');
  EXPECT_EQ(safeRead<int>(deep), std::nullopt);
  // The type is two lists deep, so the third bracket already stands where a number belongs.
  const std::string lists = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(safeRead<std::vector<std::vector<int>>>(lists), std::nullopt);
  // Many extra parentheses around nested tuples stay quick to read.
  using Nested = std::pair<std::pair<std::pair<int, int>, int>, int>;
  // There are 63 opening parentheses here, 60 of them extra. A reader that tried each one both as
  // extra and as the tuple's own could double its work at every level.
  const std::string wrapped = std::string(60, '(') + "(((1,2),3),4)" + std::string(60, ')');
  EXPECT_EQ(safeRead<Nested>(wrapped), Nested({{1, 2}, 3}, 4));
  EXPECT_EQ(safeRead<Nested>(wrapped.substr(0, wrapped.size() - 1)), std::nullopt);
}

// ------------------------------------------------------------------- maps

TEST(PrintedMap, PrintsInByteOrderAndLastDuplicateWins) {
  // Keys compare as unsigned bytes: B (42) comes before a (61), and E9 comes after z (7A).
  // Compared as signed chars, E9 would come first.
  StringMap m;
  // = std::string, not = "1": g++ 12 warns (-Wrestrict, a false positive) on that.
  for (const char* key : {"b", "a", "ab", "B", "\xE9", "z"}) m[key] = std::string("1");
  EXPECT_EQ(show(m), R"(fromList [("B","1"),("a","1"),("ab","1"),("b","1"),("z","1"),("\233","1")])");
  expectRoundTrip(m, show(m));
  expectRoundTrip(StringMap{}, "fromList []");
  expectRoundTrip(StringMap{{"b", "1"}, {"a", "2"}}, R"(fromList [("a","2"),("b","1")])");

  // Pairs are taken in the order they are written, so "3" replaces the "1" read earlier for b. The
  // printed form then differs from the input, which is why this case does not go through
  // expectRoundTrip.
  const auto read = safeRead<StringMap>(R"(fromList [("b","1"),("a","2"),("b","3")])");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, (StringMap{{"a", "2"}, {"b", "3"}}));
  EXPECT_EQ(show(*read), R"(fromList [("a","2"),("b","3")])");
}

// ------------------------------------------------------------------ times

TEST(PrintedTime, PrintsUtcWithTheFractionTrimmed) {
  // Trailing zeros of the fraction are dropped and leading ones kept: 250 ms prints .25 and 123 us
  // prints .000123. A whole second has no point at all. Half a second before the epoch has to
  // round down to 23:59:59 and add .5; cutting towards zero would give the wrong second.
  const TimePoint second = at(2012y / 1 / 15, 20h, 3min, 4s);
  const struct {
    TimePoint when;
    const char* printed;
  } cases[] = {
      {second, "2012-01-15 20:03:04 UTC"},
      {second + 250ms, "2012-01-15 20:03:04.25 UTC"},
      {second + 123us, "2012-01-15 20:03:04.000123 UTC"},
      {second + 999999us, "2012-01-15 20:03:04.999999 UTC"},
      {at(2000y / 2 / 29, 0h, 0min, 0s), "2000-02-29 00:00:00 UTC"},
      {TimePoint{} - 500ms, "1969-12-31 23:59:59.5 UTC"},
      {TimePoint{}, "1970-01-01 00:00:00 UTC"},
  };
  for (const auto& c : cases) expectRoundTrip(c.when, c.printed);
  // The clock counts microseconds; a finer part does not print.
  EXPECT_EQ(show(second + 1ns), "2012-01-15 20:03:04 UTC");
  expectRoundTrip(std::make_pair(second + 250ms, "ok"s), R"((2012-01-15 20:03:04.25 UTC,"ok"))");
}

TEST(PrintedTime, ReadsOnlyWholeValidUtcMoments) {
  const TimePoint second = at(2012y / 1 / 15, 20h, 3min, 4s);
  expectReads("  2012-01-15 \t 20:03:04.250000   UTC\n", second + 250ms);
  // Digits past the sixth are accepted while they are zero. The refused .0000001 below is a tenth
  // of a microsecond and would be lost.
  expectReads("(2012-01-15 20:03:04.25000000 UTC)", second + 250ms);
  // Fields keep their full width and must name a real moment: February 30, hour 24 and second 60
  // are refused and not carried over. A 64-bit count of nanoseconds from 1970 ends in 2262, so on
  // a clock that fine the year 9999 has no value.
  const char* refused[] = {
      "2012-01-15 20:03:04 CET",       "2012-13-01 20:03:04 UTC",   "2012-02-30 20:03:04 UTC",
      "2012-01-15 24:00:00 UTC",       "2012-01-15 20:60:00 UTC",   "2012-01-15 20:03:60 UTC",
      "2012-1-15 20:03:04 UTC",        "12-01-15 20:03:04 UTC",     "2012-01-15 20:03:04 UTCx",
      "2012-01-15 20:03:04",           "2012-01-15 20:03:04. UTC",  "2012-01-15 20:03:04UTC",
      "2012-01-1520:03:04 UTC",        "2012-01-15 20:03:04.0000001 UTC",
      "9999-01-01 00:00:00 UTC",       "2012-01-15 20:03:04 UTC ",  "\"2012-01-15 20:03:04 UTC\"",
  };
  for (const char* text : refused) expectUnreadable<TimePoint>(text);
}

class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  // TZ applies to the whole process, so later tests would otherwise run in the last zone set here.
  // An unset TZ is restored by unsetting it, since an empty TZ means UTC and not the system's
  // zone.
  void TearDown() override {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  // Changing the variable is not enough: localtime_r need not look at TZ again, so tzset() makes
  // the C library take in the new value.
  static void useZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(LocalZone, PrintsTheZoneOfThePlatform) {
  const TimePoint winter = at(2012y / 1 / 15, 20h, 3min, 4s, 250000us);
  const TimePoint summer = at(2012y / 7 / 15, 20h, 3min, 4s);
  // POSIX zone strings count hours west of Greenwich, so CET-1 is one hour ahead of UTC and 20:03
  // becomes 21:03. The M rules run summer time from the last Sunday of March to the last Sunday of
  // October, which puts July at 22:03 CEST. The rule stands in the string itself, so no zone file
  // is needed.
  useZone("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(show(LocalTime{winter}), "2012-01-15 21:03:04.25 CET");
  EXPECT_EQ(show(LocalTime{summer}), "2012-07-15 22:03:04 CEST");
  useZone("<+0100>-1");
  EXPECT_EQ(show(LocalTime{winter}), "2012-01-15 21:03:04.25 +0100");
  // The name in angle brackets is only a label; the offset after it does the work: 20:03 less 5:30
  // is 14:33.
  useZone("<-0530>5:30");
  EXPECT_EQ(show(LocalTime{winter}), "2012-01-15 14:33:04.25 -0530");
  useZone("UTC0");
  EXPECT_EQ(show(LocalTime{winter}), "2012-01-15 20:03:04.25 UTC");
}

// A null name and an empty one are treated alike. The sign stands for the whole offset and the
// rest comes from its magnitude: -19800 seconds is 5 hours 30 minutes behind, printed -0530.
TEST(PrintedTime, ZoneWithoutAbbreviationShowsItsOffset) {
  EXPECT_EQ(showZone("CET", 3600), "CET");
  EXPECT_EQ(showZone("", 3600), "+0100");
  EXPECT_EQ(showZone(nullptr, 0), "+0000");
  EXPECT_EQ(showZone(nullptr, -(5 * 3600 + 30 * 60)), "-0530");
  EXPECT_EQ(showZone("", 12 * 3600 + 45 * 60), "+1245");
}

// Larger units are not used, so 90 seconds stay 90s, and small values are written out without an
// exponent.
TEST(PrintedTime, TimeDifferencesInSeconds) {
  EXPECT_EQ(show(TimeDiff{12500ms}), "12.5s");
  EXPECT_EQ(show(TimeDiff{0s}), "0s");
  EXPECT_EQ(show(TimeDiff{90s}), "90s");
  EXPECT_EQ(show(TimeDiff{1us}), "0.000001s");
  EXPECT_EQ(show(TimeDiff{-1500ms}), "-1.5s");
}

// --------------------------------------------------- names, shown values

TEST(PrintedValue, NamesAndShownTextsStandBare) {
  EXPECT_EQ(show(std::make_pair(Name{"TSTRING"}, Name{"TNUMBER"})), "(TSTRING,TNUMBER)");
  EXPECT_EQ(show(std::vector<Shown>{{"/inventory.php?which=2"}, {"user error (x)"}}),
            "[/inventory.php?which=2,user error (x)]");
  // A plain literal and a string_view count as data and get quotes and escapes like a std::string;
  // the Name and Shown wrappers above leave them off.
  EXPECT_EQ(show("plain"), R"("plain")");
  EXPECT_EQ(show(std::string_view("a\x0E")), R"("a\SO")");
}

// ------------------------------------------------------- read_e, errors

TEST(ReadE, ReturnsTheValueOrThrowsTheExactUserError) {
  EXPECT_EQ(read_e<std::int64_t>("12\n"), 12);
  EXPECT_EQ(read_e<Pairs>(R"([("a","b")])"), (Pairs{{"a", "b"}}));
  try {
    read_e<std::int64_t>("x");
    FAIL() << "no error";
  } catch (const UserError& e) {
    // message() is the bare text, while what() wraps it in "user error (...)"; both are compared
    // in full because the exact wording is part of the contract.
    EXPECT_EQ(e.message(), R"(read_e error: for type Maybe Integer: ("x",Nothing))");
    EXPECT_STREQ(e.what(), R"(user error (read_e error: for type Maybe Integer: ("x",Nothing)))");
  }
  try {
    read_e<int>("\xE9" "1\n\n");
    FAIL() << "no error";
  } catch (const UserError& e) {
    // The input is quoted with the text rules from above, so the message stays printable ASCII for
    // raw bytes and line feeds. Both int and std::int64_t are named Integer.
    EXPECT_EQ(e.message(), R"(read_e error: for type Maybe Integer: ("\233\&1\n\n",Nothing))");
  }
}

// "?" starts no value of the types tried below, so read_e has to throw. If it did not, the
// returned "no error" would show up in the caller's failed comparison.
template <class T>
std::string readErrorOf() {
  try {
    read_e<T>("?");
  } catch (const UserError& e) {
    return e.message();
  }
  return "no error";
}

TEST(ReadE, NamesTypesLikeHaskell) {
  // Map and Maybe take parentheses when they follow Maybe, but an element inside a list or tuple
  // needs none around it, since brackets and commas already set it apart.
  const std::string tail = R"(: ("?",Nothing))";
  EXPECT_EQ(readErrorOf<std::string>(), "read_e error: for type Maybe [Char]" + tail);
  EXPECT_EQ(readErrorOf<std::vector<std::string>>(), "read_e error: for type Maybe [[Char]]" + tail);
  EXPECT_EQ(readErrorOf<Pairs>(), "read_e error: for type Maybe [([Char],[Char])]" + tail);
  EXPECT_EQ(readErrorOf<StringMap>(), "read_e error: for type Maybe (Map [Char] [Char])" + tail);
  EXPECT_EQ(readErrorOf<std::optional<int>>(), "read_e error: for type Maybe (Maybe Integer)" + tail);
  EXPECT_EQ((readErrorOf<std::tuple<int, std::string, std::optional<StringMap>>>()),
            "read_e error: for type Maybe (Integer,[Char],Maybe (Map [Char] [Char]))" + tail);
  EXPECT_EQ(readErrorOf<TimePoint>(), "read_e error: for type Maybe UTCTime" + tail);
  // readTypeName gives the type by itself; the leading Maybe belongs to the error message.
  EXPECT_EQ((readTypeName<std::vector<std::pair<std::string, std::vector<int>>>>()), "[([Char],[Integer])]");
}

TEST(InternalErrorDisplay, ShowsTheMessageQuoted) {
  // The message is printed as a quoted text after the type's name, so its quotes, line feed and
  // the byte E9 before a digit are escaped as in showText.
  const InternalError e("Failed to read \"data\" \xE9" "1\n");
  EXPECT_STREQ(e.what(), R"(InternalError "Failed to read \"data\" \233\&1\n")");
}

}  // namespace
}  // namespace quorvel
