/*
 * Checks how the faxbot list is cut into one chunk of text per monster, how a chunk becomes a
 * record of key and value pairs, and how saved records read back. Marker lines decide the chunks
 * first, and each chunk is then searched for its four elements. A chunk that is never closed is
 * dropped quietly, whereas a missing or doubled element throws.
 */
#include "gamedata/faxbot_list.h"

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "tests/support/fake_data_sources.h"

namespace quorvel {
namespace {

using Chunks = std::vector<std::string>;

// The actual name gets a "!" so that the two name elements differ and a mix-up between them shows.
std::string monster(const std::string& name) {
  return "<monsterdata>\n<name>" + name + "</name>\n<actual_name>" + name + "!</actual_name>\n<command>c</command>\n"
         "<category>k</category>\n</monsterdata>\n";
}

// The keys do not follow the element names: "name" comes from actual_name, and "description" from
// name.
Pairs record(const std::string& name) {
  return {{"name", name + "!"}, {"command", "c"}, {"category", "k"}, {"description", name}};
}

TEST(FaxbotChunks, MarkerLinesDelimitChunks) {
  EXPECT_EQ(split_faxbot_monsterdata({"x", "<monsterdata>", "a", "b", "</monsterdata>", "y"}, {}),
            Chunks{"<monsterdata>ab</monsterdata>"});
  // A second opening marker drops what the first gathered.
  EXPECT_EQ(split_faxbot_monsterdata({"<monsterdata>", "a", "<monsterdata>", "b", "</monsterdata>"}, {}),
            Chunks{"<monsterdata>b</monsterdata>"});
  // A closing marker without an opening one emits everything since the last.
  EXPECT_EQ(split_faxbot_monsterdata({"a", "</monsterdata>", "b"}, {"z"}), Chunks{"za</monsterdata>"});
  EXPECT_EQ(split_faxbot_monsterdata({"<monsterdata>", "a"}, {}), Chunks{});
  // A marker has to be the whole line; a leading space or a trailing carriage return hides it.
  EXPECT_EQ(split_faxbot_monsterdata({" <monsterdata>", "a", "</monsterdata>\r"}, {}), Chunks{});
}

TEST(FaxbotList, RecordsInDocumentOrder) {
  // Entities are not decoded, so "&amp;" stays as written in the record.
  EXPECT_EQ(parse_faxbot_monsterlist("<list>\n" + monster("A") + monster("B&amp;") + "</list>\n"),
            (std::vector<Pairs>{record("A"), record("B&amp;")}));
  // With carriage returns no line equals a marker, so the result is an empty list and not an
  // error.
  EXPECT_EQ(parse_faxbot_monsterlist("<monsterdata>\r\n<name>a</name>\r\n</monsterdata>\r\n"), std::vector<Pairs>{});
  std::string middle_unclosed = monster("A") + "<monsterdata>\n<name>lost</name>\n" + monster("C");
  EXPECT_EQ(parse_faxbot_monsterlist(middle_unclosed), (std::vector<Pairs>{record("A"), record("C")}));
  EXPECT_EQ(parse_faxbot_monster("<name></name><actual_name></actual_name><command></command><category></category>"),
            (Pairs{{"name", ""}, {"command", ""}, {"category", ""}, {"description", ""}}));
}

TEST(FaxbotList, EachElementExactlyOnce) {
  struct Case {
    std::string chunk;
    std::string message;
  };
  const std::string rest = "<command>c</command><category>k</category>";
  // The message names both the element and the key it fills. A tag with an attribute is not
  // recognised, nor is an element whose text contains "<". The last chunk also lacks its category,
  // yet the name is reported, because it is looked up first.
  const Case cases[] = {
      {"<name>n</name><actual_name>a</actual_name><category>k</category>",
       "Error parsing faxbot monster list: expected one <command> element for \"command\", found 0"},
      {"<name>n</name><name>m</name><actual_name>a</actual_name>" + rest,
       "Error parsing faxbot monster list: expected one <name> element for \"description\", found 2"},
      {"<name>n</name><actual_name id=\"1\">a</actual_name>" + rest,
       "Error parsing faxbot monster list: expected one <actual_name> element for \"name\", found 0"},
      {"<name>n</name><actual_name>a<b></actual_name><command>c</command>",
       "Error parsing faxbot monster list: expected one <actual_name> element for \"name\", found 0"},
  };
  for (const Case& c : cases) {
    try {
      parse_faxbot_monster(c.chunk);
      ADD_FAILURE() << c.chunk;
    } catch (const InternalError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(FaxbotList, TheDoubledElementFixtureFails) {
  try {
    parse_faxbot_monsterlist(testing::fixtureText("faxbot-doubled.xml"));
    FAIL() << "the second monster has two commands";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "Error parsing faxbot monster list: expected one <command> element for \"command\", found 2");
  }
}

TEST(FaxbotList, TheWrittenListReadsBack) {
  testing::ScopedWorkDir dir;
  std::filesystem::create_directories("cache/data");
  const std::vector<Pairs> monsters = parse_faxbot_monsterlist(testing::fixtureText("faxbot.xml"));
  ASSERT_FALSE(monsters.empty());
  save_faxbot_monsterlist(monsters);
  EXPECT_EQ(read_faxbot_monsterlist(), monsters);
  // Covers quotes, a backslash, a byte outside ASCII, a record without pairs and a repeated key,
  // whose order and duplicates have to survive. Saving again replaces the first list.
  const std::vector<Pairs> odd = {record("q\"uote \\ caf\xe9"), {}, {{"name", ""}, {"name", "again"}}};
  save_faxbot_monsterlist(odd);
  EXPECT_EQ(read_faxbot_monsterlist(), odd);
}

}  // namespace
}  // namespace quorvel
