/*
 * Checks which texts the JSON reader accepts and how the writer spells them again, how numbers
 * keep their kind, how members with the same name are handled, and how deep nesting may go.
 * readJson answers bad text with an absent value, while readStrictJson raises an InternalError
 * whose message says what was wrong and is stricter about how a text begins.
 */
#include "base/json_text.h"

#include <gtest/gtest.h>

#include "base/exceptions.h"

namespace quorvel {
namespace {

// Each text read and written back (absent: it does not read).
TEST(JsonText, ReadThenWrittenTable) {
  struct Case {
    std::string text;
    std::optional<std::string> written;
  };
  // Numbers too large for 64-bit integers lose precision instead of failing: -9223372036854775809
  // comes back one higher, as the nearest double. A double that underflows becomes 0, but one that
  // overflows, such as 1e400, does not read.
  const std::vector<Case> cases = {
      {"{\"a\":1,\"b\":2,\"a\":3}", "{\"a\":1,\"b\":2,\"a\":3}"},  // duplicates kept, in order
      {"{\"\xE9\xFF\":\"\xC3\x28\x80\x7F\"}", "{\"\xE9\xFF\":\"\xC3\x28\x80\x7F\"}"},  // bytes unchanged
      {R"(["\u00e9\ud83d\ude00\/\b\f\n\r\t\"\\"])", "[\"\xC3\xA9\xF0\x9F\x98\x80/\\b\\f\\n\\r\\t\\\"\\\\\"]"},
      {R"(["\u0000\u001F"])", R"(["\u0000\u001f"])"},
      {"[9223372036854775807,-9223372036854775808,18446744073709551615]",
       "[9223372036854775807,-9223372036854775808,18446744073709551615]"},
      {"[18446744073709551616,-9223372036854775809]", "[18446744073709551616,-9223372036854775808]"},
      {"[1.5,-0,-0.0,1E2,1e-400,2.5e+1]", "[1.5,0,0,100,0,25]"},
      {" [ 1 , { } , [ ] ] \n", "[1,{},[]]"},
      {"\xEF\xBB\xBF{}", "{}"},  // a byte order mark
      {"5", "5"},
      {"\"s\"", "\"s\""},
      {"null", "null"},
      {"1e400", std::nullopt},
      {"-1e400", std::nullopt},
      {"0.5e309", std::nullopt},
      {"[01]", std::nullopt},
      {"[1.]", std::nullopt},
      {"[.5]", std::nullopt},
      {"[+1]", std::nullopt},
      {"[1e]", std::nullopt},
      {"[-]", std::nullopt},
      {"[\"\\ud800\"]", std::nullopt},         // a lone high surrogate
      {"[\"\\udc00\"]", std::nullopt},         // a lone low surrogate
      {"[\"\\ud800\\u0041\"]", std::nullopt},  // not followed by a low one
      {"[\"\\x41\"]", std::nullopt},
      {"[\"a\nb\"]", std::nullopt},  // a raw control byte
      {"[\"abc", std::nullopt},
      {"[1,]", std::nullopt},
      {"{\"a\":1,}", std::nullopt},
      {"{\"a\" 1}", std::nullopt},
      {"{a:1}", std::nullopt},
      {"[1] [2]", std::nullopt},
      {"[nul]", std::nullopt},
      {"[true", std::nullopt},
      {"", std::nullopt},
      {"/*c*/[]", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<JsonValue> value = readJson(c.text);
    // Ends the test on a mismatch, so that an absent c.written is not dereferenced below.
    ASSERT_EQ(value.has_value(), c.written.has_value()) << c.text;
    if (value) {
      EXPECT_EQ(writeJson(*value), *c.written) << c.text;
    }
  }
}

TEST(JsonText, NumbersKeepTheirKind) {
  // The spelling decides the kind: 3 is an Integer, 3.0 a Double. 18446744073709551615 is above
  // the signed 64-bit range and is therefore read with asUnsigned.
  const JsonValue v = *readJson("[3,-3,18446744073709551615,3.0,1e2]");
  const JsonArray& e = v.elements();
  EXPECT_EQ(e[0].kind(), JsonValue::Kind::Integer);
  EXPECT_EQ(e[1].asInteger(), -3);
  EXPECT_EQ(e[2].asUnsigned(), 18446744073709551615u);
  EXPECT_EQ(e[3].kind(), JsonValue::Kind::Double);
  EXPECT_EQ(e[4].asDouble(), 100.0);
  EXPECT_EQ(e[0], JsonValue(3.0));  // equal by value across kinds
}

TEST(JsonText, MemberLookups) {
  JsonValue v = *readJson(R"({"a":1,"b":2,"a":3})");
  EXPECT_EQ(*v.findFirst("a"), JsonValue(1));
  EXPECT_EQ(*v.findLast("a"), JsonValue(3));
  EXPECT_EQ(v.findFirst("c"), nullptr);
  // Removes both "a" pairs. A new name then goes to the end and an existing one keeps its place,
  // so "b" stays ahead of "c" although it is set later.
  v.erase("a");
  v["c"] = "x";
  v["b"] = true;
  EXPECT_EQ(writeJson(v), R"({"b":true,"c":"x"})");
}

TEST(JsonText, NestingIsBoundedAndStrictReadingNamesTheFailure) {
  const int limit = kMaxJsonReadDepth;
  EXPECT_TRUE(readJson(std::string(limit, '[') + std::string(limit, ']')));
  EXPECT_FALSE(readJson(std::string(limit + 1, '[') + std::string(limit + 1, ']')));
  EXPECT_FALSE(readJson(std::string(1000000, '[')));
  // Every level writes one "[" and one "]", hence twice the limit.
  EXPECT_EQ(writeStrictJson(readStrictJson(std::string(limit, '[') + std::string(limit, ']'))).size(),
            2u * static_cast<std::size_t>(limit));

  struct Case {
    const char* text;
    const char* message;
  };
  // Leading space and a byte order mark fail here although readJson takes both. Byte positions
  // count from 0: in "[1,]" the "]" is byte 3.
  const Case cases[] = {
      {" {}", "Error decoding JSON: the text is not an object or array"},
      {"5", "Error decoding JSON: the text is not an object or array"},
      {"\xEF\xBB\xBF{}", "Error decoding JSON: the text is not an object or array"},
      {"[1,]", "Error decoding JSON: not a JSON value at byte 3"},
      {"{\"a\":1} x", "Error decoding JSON: text after the value at byte 8"},
  };
  for (const Case& c : cases) {
    try {
      readStrictJson(c.text);
      ADD_FAILURE() << c.text << " read";
    } catch (const InternalError& e) {
      EXPECT_EQ(e.message(), c.message) << c.text;
    }
  }
  // White space after the value is allowed, unlike before it.
  EXPECT_EQ(writeJson(readStrictJson("[1] \n")), "[1]");
}

}  // namespace
}  // namespace quorvel
