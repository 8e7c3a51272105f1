/*
 * Tests which functions a script may use at each run level. The first tests fill a registry of
 * their own with installers that merely record their names, which exposes order, level checks and
 * refusals without a Lua state. The later ones run the complete set-up against the shared registry
 * and look at what a script really finds in its globals.
 */
#include "scripting/run_levels.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/exceptions.h"
#include "scripting/lua_api.h"
#include "scripting/lua_setup.h"
#include "scripting/lua_values.h"
#include "tests/support/script_test_env.h"

namespace quorvel {
namespace {

using testing::ScriptTestEnv;

// The installer holds a reference to the vector, so the vector must exist whenever the installer
// runs. It ignores the state and the context, which is why the tests can pass nullptr and an empty
// RefType.
ScriptFunctionInstaller recordInstall(std::vector<std::string>& into) {
  return [&into](lua_State*, const std::string& name, const RefType&) { into.push_back(name); };
}

TEST(ScriptFunctionRegistryTest, InstallsCommonSetThenLevelSetInOrder) {
  ScriptFunctionRegistry registry;
  std::vector<std::string> installed;
  // Common and level-bound entries are added alternately, and level_b before level_a, so the
  // expected list can come out right only if the common set goes first and each group keeps its
  // order of adding.
  registry.add("level_b", {"automate"}, recordInstall(installed));
  registry.add("common_a", {}, recordInstall(installed));
  registry.add("level_a", {"automate", "intercept"}, recordInstall(installed));
  registry.add("common_b", {}, recordInstall(installed));
  registry.add("printer_only", {"printer"}, recordInstall(installed));

  registry.installInto(nullptr, "automate", RefType{});
  EXPECT_EQ(installed, (std::vector<std::string>{"common_a", "common_b", "level_b", "level_a"}));
  EXPECT_EQ(registry.namesFor("intercept"), (std::vector<std::string>{"common_a", "common_b", "level_a"}));
  EXPECT_EQ(registry.namesFor("whenever"), (std::vector<std::string>{"common_a", "common_b"}));
}

TEST(ScriptFunctionRegistryTest, UnknownLevelFailsAfterTheCommonSet) {
  ScriptFunctionRegistry registry;
  std::vector<std::string> installed;
  registry.add("common", {}, recordInstall(installed));
  registry.add("proc", {"process"}, recordInstall(installed));
  for (const std::string level : {"Process", " process", "Whenever", "any"}) {
    // The vector is shared by all rounds, so names from the previous level have to be dropped
    // first.
    installed.clear();
    try {
      registry.installInto(nullptr, level, RefType{});
      ADD_FAILURE() << level;
    } catch (const InternalError& e) {
      EXPECT_EQ(e.message(), "Invalid Lua run level: " + level);
    }
    // The level is checked only once the common functions are in place, so a failed call still
    // leaves those installed.
    EXPECT_EQ(installed, std::vector<std::string>{"common"});
  }
}

TEST(ScriptFunctionRegistryTest, RefusesDuplicatesAndUnknownLevels) {
  ScriptFunctionRegistry registry;
  std::vector<std::string> installed;
  registry.add("f", {"process"}, recordInstall(installed));
  // Names are unique across the registry: the second add is refused even though its level does not
  // overlap with the first.
  EXPECT_THROW(registry.add("f", {"printer"}, recordInstall(installed)), InternalError);
  EXPECT_THROW(registry.add("g", {"Printer"}, recordInstall(installed)), InternalError);
}

// What each level's state offers of the functions that exist so far.
TEST(RunLevelTest, PageSubmissionOnlyAtAutomateAndIntercept) {
  ScriptTestEnv env;
  // The main chunk notes which names exist while it runs, so the functions must be installed
  // before it starts. The list is kept in a global because the chunk still has to return a
  // function for the set-up to succeed.
  env.writeScript("probe.lua",
                  "names = {}\n"
                  "for _, n in ipairs({'submit_page', 'async_submit_page', 'quorvel_debug_print'}) do\n"
                  "  if _G[n] ~= nil then names[#names + 1] = n end\n"
                  "end\n"
                  "return function() end");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"automate", "submit_page async_submit_page quorvel_debug_print"},
      {"intercept", "submit_page async_submit_page quorvel_debug_print"},
      {"printer", "quorvel_debug_print"},
      {"process", "quorvel_debug_print"},
      {"whenever", "quorvel_debug_print"},
  };
  for (const auto& [level, names] : expected) {
    auto out = setup_lua_instance(level, "scripts/probe.lua", env.ref());
    ASSERT_TRUE(out.ok()) << level;
    lua_State* L = out.value()->state();
    // A second chunk in the same state reads the global back as one string, which keeps the order
    // in which the probe looked for the names.
    ASSERT_EQ(lua::luaL_loadstring(L, "return table.concat(names, ' ')"), 0);
    ASSERT_EQ(lua::lua_pcall(L, 0, 1, 0), 0);
    EXPECT_EQ(lua::lua_tobytes(L, -1), names) << level;
  }
  // The same rule is checked on the registry itself for each entry of kRunLevels, so it does not
  // rest on the hand-written list above alone.
  for (const auto& level : kRunLevels) {
    const auto names = scriptFunctionRegistry().namesFor(std::string(level));
    const bool submits = std::find(names.begin(), names.end(), "submit_page") != names.end();
    EXPECT_EQ(submits, level == "automate" || level == "intercept") << level;
  }
}

// Registered functions are ordinary globals set before the main chunk runs, so a script's own
// assignment replaces them and nothing puts them back afterwards.
TEST(RunLevelTest, MainChunkMayRedefineARegisteredName) {
  ScriptTestEnv env;
  env.writeScript("a.lua", "submit_page = 'mine'\nreturn function() return submit_page end");
  auto out = setup_lua_instance("automate", "scripts/a.lua", env.ref());
  ASSERT_TRUE(out.ok());
  lua::lua_getglobal(out.value()->state(), "submit_page");
  EXPECT_EQ(lua::lua_tobytes(out.value()->state(), -1), "mine");
}

}  // namespace
}  // namespace quorvel
