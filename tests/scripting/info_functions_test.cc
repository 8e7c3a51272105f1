#include "scripting/info_functions.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "base/exceptions.h"
#include "client/records.h"
#include "scripting/lua_api.h"
#include "scripting/lua_setup.h"
#include "tests/support/fake_data_sources.h"
#include "tests/support/lua_test_state.h"
#include "tests/support/script_test_env.h"

namespace quorvel {
namespace {

using testing::ScriptTestEnv;

// The game as the information functions see it: pages by path and one
// status text.
struct FakeGame {
  std::mutex mutex;
  std::vector<std::string> requests;
  std::map<std::string, std::string> pages;
  std::string status_text =
      R"({"status":{"name":"Tester","pwd":"0123abcd","playerid":"42","level":"3"},"inventory":{"25":"2","1":7}})";
};

RefType gameRef(const ScriptTestEnv& env, const std::shared_ptr<FakeGame>& game, bool state_valid = true) {
  RefType ref = env.ref(state_valid);
  auto processing = std::make_shared<ProcessingRefStuff>(*ref.processing_stuff);
  processing->http_request = [game](const RefType&, const Uri& uri, const std::optional<Params>&, bool) {
    std::string body;
    {
      std::lock_guard<std::mutex> lock(game->mutex);
      game->requests.push_back(uri.text());
      body = game->pages[uri.path()];
    }
    FetchedPage page{body, uri.resolvedAgainst(pathToUri("http://game.test/")), {}};
    return std::make_pair(FetchWaiter([page] { return page; }), StatusSlotWaiter([] { return StatusSlotPtr{}; }));
  };
  processing->status_getter = [game](const RefType&, const std::string&) {
    return std::function<std::pair<std::string, std::string>()>([game] {
      std::lock_guard<std::mutex> lock(game->mutex);
      return std::make_pair(game->status_text, std::string("test"));
    });
  };
  ref.processing_stuff = processing;
  return ref;
}

const std::string kProbe = std::string(testing::kLuaProbeHelpers) +
                          "function all(...) local t = {...} for i = 1, select('#', ...) do t[i] = tostring(t[i]) end "
                          "return table.concat(t, ' ') end\n"
                          "return function() end\n";

class InfoFunctions : public ::testing::Test {
 protected:
  void SetUp() override {
    env.writeScript("probe.lua", kProbe);
    useLevel("process");
  }
  void useLevel(const std::string& level, bool state_valid = true) {
    instance.reset();
    auto out = setup_lua_instance(level, "scripts/probe.lua", gameRef(env, game, state_valid));
    ASSERT_TRUE(out.ok()) << level;
    instance = std::move(out.value());
  }
  std::string eval(const std::string& expression) { return testing::luaEval(instance->state(), expression); }
  std::string evalQuiet(const std::string& expression) {
    ::testing::internal::CaptureStdout();
    std::string result = eval(expression);
    ::testing::internal::GetCapturedStdout();
    return result;
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(game->mutex);
    return game->requests;
  }

  ScriptTestEnv env;
  std::shared_ptr<FakeGame> game = std::make_shared<FakeGame>();
  std::unique_ptr<LuaInstance> instance;
};

TEST(MakeHref, BuildsLinksToGamePages) {
  struct Case {
    std::string url;
    std::optional<Params> params;
    std::string expected;
  };
  const Case cases[] = {
      {"/inventory.php", std::nullopt, "/inventory.php"},
      {"/inventory.php", Params{{"which", "2"}}, "/inventory.php?which=2"},
      {"/inventory.php", Params{{"which", "2"}, {"x", "y"}}, "/inventory.php?which=2&x=y"},
      {"/inventory.php", Params{}, "/inventory.php?"},
      {"/a.php", Params{{"v", "a b&=+%"}}, "/a.php?v=a+b%26%3D%2B%25"},
      {"/a.php", Params{{"v", "[1]/?"}}, "/a.php?v=%5B1%5D/?"},
      {"/a.php", Params{{"v", "x#frag"}}, "/a.php?v=x#frag"},
      {"http://host.test/a.php#f", std::nullopt, "http://host.test/a.php#f"},
      {"http://host.test/a.php#f", Params{{"a", "1"}}, "/a.php?a=1"},
      {"http://u:secret@host.test/a.php", std::nullopt, "http://u:...@host.test/a.php"},
  };
  for (const Case& c : cases) EXPECT_EQ(make_href(c.url, c.params), c.expected) << c.url;
}

TEST(MakeHref, RefusesUrlsThatAreNoGamePath) {
  struct Case {
    std::string url;
    std::string message;
  };
  const Case cases[] = {
      {"/x.php?a=1", "make_href error: unknown url /x.php?a=1"},
      {"/x.php?", "make_href error: unknown url /x.php?"},
      {"x.php", "make_href error: unknown url x.php"},
      {"12", "make_href error: unknown url 12"},
      {"/a b.php", "make_href error: unknown url \"/a b.php\""},
  };
  for (const Case& c : cases) {
    try {
      make_href(c.url, std::nullopt);
      ADD_FAILURE() << c.url;
    } catch (const UserError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST_F(InfoFunctions, MakeHrefFromLua) {
  EXPECT_EQ(eval("make_href('/inventory.php')"), "/inventory.php");
  EXPECT_EQ(eval("make_href('/inventory.php', nil)"), "/inventory.php");
  EXPECT_EQ(eval("make_href('/inventory.php', {{key = 'which', value = '2'}})"), "/inventory.php?which=2");
  EXPECT_EQ(evalQuiet("make_href()"), "error: user error (Not enough parameters to make_href)");
  EXPECT_EQ(evalQuiet("make_href({})"), "error: user error (Wrong parameters to make_href)");
  EXPECT_EQ(evalQuiet("make_href('/a.php', 3)"), "error: user error (make_href parameter 2 is not a table)");
  EXPECT_EQ(evalQuiet("make_href(12)"), "error: user error (make_href error: unknown url 12)");
}

TEST_F(InfoFunctions, VersionsAndProgramFacts) {
  EXPECT_EQ(eval("get_current_quorvel_version()"), "3.0-rc6-beta");
  env.global->shutdown_secret_key = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(eval("get_shutdown_secret_key(1, 2)"), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(eval("can_read_state()"), "yes");
  useLevel("process", false);
  EXPECT_EQ(eval("can_read_state()"), "no");
}

TEST_F(InfoFunctions, LatestVersionIsFetchedEveryCall) {
  testing::FakeDataSources sources;
  sources.answerMirrorPath("/quorvel/latest-version", testing::SourceAnswer::ok(" 3.1-beta\n"));
  EXPECT_EQ(eval("get_latest_quorvel_version()"), "3.1-beta");
  sources.answerMirrorPath("/quorvel/latest-version", testing::SourceAnswer::status_page(500, ""));
  EXPECT_EQ(eval("get_latest_quorvel_version()").rfind("error: InternalError \"Download of ", 0), 0u);
}

TEST_F(InfoFunctions, StatusAndInventoryFromTheGameApi) {
  EXPECT_EQ(eval("dump(get_status_info())"), R"({level="3",name="Tester",playerid="42",pwd="0123abcd"})");
  EXPECT_EQ(eval("dump(get_inventory_counts())"), "{[1]=7,[25]=2}");
  game->status_text = "not json";
  EXPECT_EQ(evalQuiet("get_status_info()").rfind("error: ", 0), 0u);
  const auto lines = env.luaLog();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("ms] get_status_info"));
  EXPECT_TRUE(lines[1].ends_with("ms] get_inventory_counts"));
}

TEST_F(InfoFunctions, CharacterPaneAndWhenEverFunctions) {
  game->pages["/charpane.php"] = "<html>pane\xe9</html>";
  EXPECT_EQ(eval("get_raw_charpane_text()"), "<html>pane\xe9</html>");
  EXPECT_EQ(eval("tostring(get_character_name)"), "nil");  // not offered at "process"
  useLevel("whenever");
  EXPECT_EQ(eval("get_character_name()"), "Tester");
  game->pages["/submitnewchat.php"] = "<a target=mainpane href=\"showplayer.php?who=1234\">Someone</a>";
  EXPECT_EQ(eval("get_player_id('Someone')"), "1234");
  EXPECT_EQ(requests().back(), "/submitnewchat.php?pwd=0123abcd&graf=/whois+Someone");
  game->pages["/submitnewchat.php"] = "Unknown player";
  EXPECT_EQ(eval("get_player_id('Nobody')"), "-1");
  EXPECT_EQ(eval("tostring(get_api_itemid_info)"), "nil");
}

TEST_F(InfoFunctions, ItemApiQueryStartsAtOnceAndTheCallbackWaits) {
  game->pages["/api.php"] = R"({"name":"seal-clubbing club","id":1})";
  EXPECT_EQ(eval("count(get_api_itemid_info())"), "0");
  EXPECT_EQ(eval("count(get_api_itemid_info('abc'))"), "0");
  EXPECT_TRUE(requests().empty());
  // The callback is a program function (userdata), called like a function.
  EXPECT_EQ(eval("type(get_api_itemid_info('4'))"), "userdata");
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_TRUE(requests()[0].ends_with("&format=json&id=4")) << requests()[0];
  EXPECT_EQ(eval("dump(get_api_itemid_info(1)())"), R"({id=1,name="seal-clubbing club"})");
  game->pages["/api.php"] = "<html>maintenance</html>";
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(eval("get_api_itemid_info(1)()"),
            "error: Error loading API, page returned: <html>maintenance</html>");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Item API returned:"), std::string::npos) << out;
  EXPECT_NE(out.find("lua error in get_api_itemid_info_callback: "), std::string::npos) << out;
}

TEST_F(InfoFunctions, BlockLuaScriptingIsServerWide) {
  EXPECT_FALSE(env.global->lua_scripting_blocked.get());
  EXPECT_EQ(eval("count(block_lua_scripting(1))"), "0");
  EXPECT_TRUE(env.global->lua_scripting_blocked.get());
}

TEST_F(InfoFunctions, TimedIntervalsReturnTheResultsAndAlwaysClose) {
  EXPECT_EQ(eval("all(quorvel_log_time_interval('x', function() return 1, 2 end))"), "1 2");
  EXPECT_EQ(evalQuiet("quorvel_log_time_interval('y', function() error('boom', 0) end)"), "error: user error (boom)");
  EXPECT_EQ(evalQuiet("quorvel_log_time_interval('z', 5)"), "error: user error (attempt to call a number value)");
  EXPECT_EQ(evalQuiet("quorvel_log_time_interval('w')"), "error: user error (attempt to call a nil value)");
  EXPECT_EQ(evalQuiet("quorvel_log_time_interval({}, print)").rfind("error: user error (", 0), 0u);
  const auto lines = env.timingLog();
  std::size_t x = 0, y = 0;
  for (const auto& line : lines) {
    if (line.find("lua:x") != std::string::npos) ++x;
    if (line.find("lua:y") != std::string::npos) ++y;
  }
  EXPECT_EQ(x, 2u);
  EXPECT_EQ(y, 2u);
}

}  // namespace
}  // namespace quorvel
