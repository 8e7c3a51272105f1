#include "gamedata/cache_file.h"

#include <gtest/gtest.h>

#include <system_error>

#include "base/exceptions.h"
#include "tests/support/fake_data_sources.h"

namespace quorvel {
namespace {

using Names = std::vector<std::string>;

class CacheFile : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories("cache/data"); }
  testing::ScopedWorkDir dir;
};

TEST_F(CacheFile, WritingReplacesTheWholeFileAndAddsOneLineFeed) {
  writeCacheFile("cache/data/x", "[\"long old value\"]");
  writeCacheFile("cache/data/x", "[]");
  EXPECT_EQ(testing::readFileText("cache/data/x"), "[]\n");
  writeCacheFile("cache/data/x", "");
  EXPECT_EQ(testing::readFileText("cache/data/x"), "\n");
}

TEST_F(CacheFile, NothingToWriteKeepsThePreviousFileAndSaysSo) {
  writeCacheFile("cache/data/x", "old");
  ::testing::internal::CaptureStdout();
  writeCacheFileUnlessEmpty("cache/data/x", "new", false);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "No data for cache/data/x in the download; keeping the previous file.\n");
  EXPECT_EQ(testing::readFileText("cache/data/x"), "old\n");
  writeCacheFileUnlessEmpty("cache/data/x", "new", true);
  EXPECT_EQ(testing::readFileText("cache/data/x"), "new\n");
}

TEST_F(CacheFile, AWrittenValueReadsBack) {
  const Names names = {"a", "quote \" and \\", "caf\xe9", ""};
  writeCacheFile("cache/data/x", show(names));
  EXPECT_EQ(read_data_file<Names>("cache/data/x"), names);
}

TEST_F(CacheFile, AcceptedAndRefusedTexts) {
  struct Case {
    std::string text;
    bool reads;
  };
  const Case cases[] = {
      {"[\"a\"]", true}, {"[\"a\"]\n", true}, {" [ \"a\" ]\n", true}, {"[\"a\"]\n\n", false}, {"[\"a\"] ", false},
      {"[1]\n", false},  {"", false},         {"[\"a\"]x\n", false},
  };
  for (const Case& c : cases) {
    testing::writeFileText("cache/data/x", c.text);
    ::testing::internal::CaptureStdout();
    std::string failure;
    try {
      EXPECT_EQ(read_data_file<Names>("cache/data/x"), Names{"a"}) << c.text;
    } catch (const InternalError& e) {
      failure = e.message();
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (c.reads) {
      EXPECT_EQ(failure, "") << c.text;
      EXPECT_EQ(out, "") << c.text;
    } else {
      EXPECT_EQ(failure, "Failed to read data file: cache/data/x") << c.text;
      EXPECT_EQ(out, "=== ERROR ===\nError reading data file: cache/data/x\n" + c.text + "\n=== ERROR ===\n") << c.text;
    }
  }
}

TEST_F(CacheFile, AMissingFileFailsNamingItsPath) {
  try {
    read_data_file<Names>("cache/data/none");
    FAIL() << "no file";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("cache/data/none: openFile: ", 0), 0u) << e.what();
  }
  EXPECT_THROW(readWholeDataFile("cache/data/none"), std::system_error);
}

TEST_F(CacheFile, TheWholeTextIsReadAsBytes) {
  const std::string text = std::string("a\0b\r\n\xff", 6);
  testing::writeFileText("cache/data/x", text);
  EXPECT_EQ(readWholeDataFile("cache/data/x"), text);
}

TEST(BlankText, OnlyBlanksTabsAndLineBreaks) {
  for (const char* blank : {"", " ", "\t\r\n", "\v\f "}) EXPECT_TRUE(isBlankText(blank)) << blank;
  for (const char* text : {"x", " x ", "\xa0", "\n.\n"}) EXPECT_FALSE(isBlankText(text)) << text;
  EXPECT_FALSE(isBlankText(std::string_view("\0", 1)));
}

TEST(RecordField, TheFirstPairOfThatField) {
  const Pairs record = {{"id", "1"}, {"name", "a"}, {"id", "2"}};
  ASSERT_NE(firstField(record, "id"), nullptr);
  EXPECT_EQ(*firstField(record, "id"), "1");
  EXPECT_EQ(*firstField(record, "name"), "a");
  EXPECT_EQ(firstField(record, "Name"), nullptr);
  EXPECT_EQ(firstField({}, "id"), nullptr);
}

}  // namespace
}  // namespace quorvel
