// Numbers the data-file loader writes are numbers the script functions read:
// Lua holds whole numbers exactly up to 2^53, so an id beyond that is dropped
// when the file is loaded, one printed line each, and the rest of the table
// still reads.
#include <gtest/gtest.h>

#include <filesystem>

#include "gamedata/data_files.h"
#include "scripting/lua_setup.h"
#include "tests/support/fake_data_sources.h"
#include "tests/support/lua_test_state.h"
#include "tests/support/script_test_env.h"
#include "tests/support/state_test_env.h"

namespace quorvel {
namespace {

using testing::FakeDataSources;
using testing::SourceAnswer;

// 2^31, 2^53, 2^53 + 1 and a number beyond 64 bits.
const char* const kIds[] = {"2147483648", "9007199254740992", "9007199254740993", "123456789012345678901234"};

std::string itemDescs() {
  std::string text = testing::fixtureText("itemdescs.txt");
  const char* names[] = {"Big A", "Big B", "Over C", "Huge D"};
  for (int i = 0; i < 4; ++i) text += std::string(kIds[i]) + "\t1\t\t" + names[i] + "\n";
  return text;
}

std::string pulverizeScript() {
  return "var worthless = {\n  12:1, " + std::string(kIds[0]) + ":1, " + kIds[2] +
         ":1,\n});\n"
         "var groupList = ({\n  101:[1], " +
         kIds[1] + ":[1], " + kIds[3] + ":[2], 107:[2]\n});\n" +
         "var groupNames = [\"Worthless\",\"Twinkly\",\"Hot\"];\n";
}

std::string choiceScript() {
  std::string text = "var advOptions = {\n  1:[\"One\",\"spoil a\"],\n";
  const char* spoilers[] = {"big", "exact", "over", "huge"};
  for (int i = 0; i < 4; ++i) text += "  " + std::string(kIds[i]) + ":[\"x\",\"" + spoilers[i] + "\"],\n";
  return text + "  2:[\"Two\",\"spoil b\"],\n};\n";
}

const std::string kProbe = std::string(testing::kLuaProbeHelpers) +
                           "function keys(t) local n = 0 for _ in pairs(t) do n = n + 1 end return n end\n"
                           "function items(i) return get_pulverize_groups()[i].items end\n"
                           "return function() end\n";

std::size_t countLines(const std::string& out, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = out.find(part); at != std::string::npos; at = out.find(part, at + 1)) ++n;
  return n;
}

TEST(LoaderIds, IdsUpTo2To53ReadExactlyAndLargerOnesAreDroppedAtLoad) {
  testing::ScriptTestEnv env;
  FakeDataSources sources;
  sources.serveFixturesFromSource();
  sources.answerSource("itemdescs.txt", SourceAnswer::ok(itemDescs()));
  sources.answerSource("67792.user.js", SourceAnswer::ok(pulverizeScript()));
  sources.answerSource("68727.user.js", SourceAnswer::ok(choiceScript()));
  std::filesystem::create_directories("cache/data");
  std::filesystem::create_directories("cache/files");

  ::testing::internal::CaptureStdout();
  std::string failure;
  try {
    download_data_files();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(failure, "") << out;
  for (const char* what : {"Dropped item ", "Dropped pulverize item ", "Dropped choice "}) {
    SCOPED_TRACE(what);
    for (const char* id : {kIds[2], kIds[3]}) EXPECT_EQ(countLines(out, what + std::string(id) + ":"), 1u) << out;
    for (const char* id : {kIds[0], kIds[1]}) EXPECT_EQ(countLines(out, what + std::string(id) + ":"), 0u) << out;
  }

  env.writeScript("probe.lua", kProbe);
  auto instance = setup_lua_instance("process", "scripts/probe.lua", env.ref());
  ASSERT_TRUE(instance.ok());
  lua_State* L = instance.value()->state();
  struct Case {
    const char* expression;
    const char* value;
  };
  const Case cases[] = {
      {"get_item_data_by_id(2147483648).name", "Big A"},
      {"get_item_data_by_id(9007199254740992).id", "9007199254740992"},
      {"get_item_data_by_id(2).name", "Boris's Helm"},
      {"count(get_item_data_by_name('Over C'))", "0"},
      {"count(get_item_data_by_name('Huge D'))", "0"},
      {"count(get_item_data_by_id(9007199254740994))", "0"},
      {"count(get_item_data_by_id(1e300))", "0"},
      {"keys(items(1)) .. keys(items(2)) .. keys(items(3))", "221"},
      {"tostring(items(1)[12] and items(1)[2147483648] and items(2)[101] and items(2)[9007199254740992] and "
       "items(3)[107])",
       "true"},
      {"get_fallback_choicespoilers()[2147483648][1]", "big"},
      {"get_fallback_choicespoilers()[9007199254740992][1]", "exact"},
      {"get_fallback_choicespoilers()[1][1] .. get_fallback_choicespoilers()[2][1]", "spoil aspoil b"},
      {"keys(get_fallback_choicespoilers())", "4"},
  };
  for (const Case& c : cases) EXPECT_EQ(testing::luaEval(L, c.expression), c.value) << c.expression;
}

// A cached file written before the loader dropped such ids still reads: the
// row that Lua cannot hold is left out, the others stay.
TEST(LoaderIds, OutOfRangeRowsInACachedFileAreLeftOutByTheReaders) {
  testing::ScriptTestEnv env;
  std::filesystem::create_directories("cache/data");
  env.writeFile("cache/data/items",
                "[[(\"name\",\"a\"),(\"id\",\"9007199254740993\")],[(\"name\",\"b\"),(\"id\",\"2147483648\")]]\n");
  env.writeFile("cache/data/pulverize-groups", "[(\"x\",[1,9223372036854775807,9007199254740992])]\n");
  env.writeFile("cache/data/choice-spoilers",
                "[[(\"choice number\",\"123456789012345678901234\"),(\"spoilers\",\"[\\\"a\\\"]\")],"
                "[(\"choice number\",\"3\"),(\"spoilers\",\"[\\\"b\\\"]\")]]\n");
  env.writeScript("probe.lua", kProbe);
  auto instance = setup_lua_instance("process", "scripts/probe.lua", env.ref());
  ASSERT_TRUE(instance.ok());
  lua_State* L = instance.value()->state();
  testing::StdoutCapture capture;
  EXPECT_EQ(testing::luaEval(L, "get_item_data_by_id(2147483648).name"), "b");
  EXPECT_EQ(testing::luaEval(L, "get_item_data_by_name('a').id"), "9007199254740993");
  EXPECT_EQ(testing::luaEval(L, "keys(items(1)) .. tostring(items(1)[1] and items(1)[9007199254740992])"), "2true");
  EXPECT_EQ(testing::luaEval(L, "dump(get_fallback_choicespoilers())"), "{[3]={[1]=\"b\"}}");
}

}  // namespace
}  // namespace quorvel
