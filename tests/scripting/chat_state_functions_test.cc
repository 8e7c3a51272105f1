#include "scripting/chat_state_functions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/exceptions.h"
#include "scripting/lua_api.h"
#include "scripting/lua_setup.h"
#include "scripting/run_levels.h"
#include "tests/support/lua_test_state.h"
#include "tests/support/state_test_env.h"
#include "tests/support/test_files.h"

namespace quorvel {
namespace {

using testing::StateTestEnv;

std::string slurp(const std::string& path) { return testing::readBytes(path); }

// Runs a chunk and gives its one result as text, or "error: " and the error.
std::string run(lua_State* L, const std::string& code) { return testing::luaResultOf(L, code); }

class ChatStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lua = std::make_unique<LuaInstance>(lua::luaL_newstate());
    lua::luaL_openlibs(lua->state());
    // No state tables are loaded: chat scripts do not need them.
    register_level_functions(lua->state(), "whenever", env.ref.withStateValid(false));
  }
  std::string file(const std::string& name) { return env.data_dir + "state/chat-" + name + ".state"; }

  StateTestEnv env;
  std::unique_ptr<LuaInstance> lua;
};

TEST_F(ChatStateTest, MissingFileReadsEmptyAndIsNotCreated) {
  testing::StdoutCapture capture;
  EXPECT_EQ(run(lua->state(), "return '[' .. get_chat_state('k') .. ']'"), "[]");
  EXPECT_EQ(capture.take(), "State file chat-Bob.state does not already exist.\n");
  EXPECT_FALSE(std::filesystem::exists(file("Bob")));
}

TEST_F(ChatStateTest, ValuesRoundTripThroughTheFileInKeyOrder) {
  EXPECT_EQ(run(lua->state(), "return tostring(set_chat_state('k', 'v'))"), "nil");
  EXPECT_EQ(slurp(file("Bob")), "fromList [(\"k\",\"v\")]\n");
  EXPECT_EQ(run(lua->state(), "return get_chat_state('k')"), "v");
  run(lua->state(), "set_chat_state('b', 'second'); set_chat_state('a', '')");
  EXPECT_EQ(slurp(file("Bob")), "fromList [(\"a\",\"\"),(\"b\",\"second\"),(\"k\",\"v\")]\n");
  EXPECT_EQ(run(lua->state(), "return '[' .. get_chat_state('a') .. ']'"), "[]");
  run(lua->state(), "set_chat_state(7, 8)");
  EXPECT_EQ(get_chat_state(env.ref, "7"), "8");
  run(lua->state(), "set_chat_state('q', 'quote \" and \\n \\233')");
  EXPECT_EQ(get_chat_state(env.ref, "q"), "quote \" and \n \xE9");
}

TEST_F(ChatStateTest, EachCharacterHasItsOwnFile) {
  set_chat_state(env.ref, "k", "bob");
  env.setStatus("Alice", 5, 1, 1);
  EXPECT_EQ(get_chat_state(env.ref, "k"), "");
  set_chat_state(env.ref, "k", "alice");
  EXPECT_EQ(slurp(file("Bob")), "fromList [(\"k\",\"bob\")]\n");
  EXPECT_EQ(slurp(file("Alice")), "fromList [(\"k\",\"alice\")]\n");
  env.setStatus("../evil", 5, 1, 1);
  set_chat_state(env.ref, "k", "x");
  EXPECT_TRUE(std::filesystem::exists(env.data_dir + "state/chat-%2E%2E%2Fevil.state"));
}

TEST_F(ChatStateTest, FailuresReachTheScript) {
  std::filesystem::create_directories(env.data_dir + "state");
  std::ofstream(file("Bob")) << "not a map";
  std::string error = run(lua->state(), "local ok, e = pcall(set_chat_state, 'k', 'v'); return e");
  EXPECT_EQ(error.rfind("InternalError \"", 0), 0u) << error;
  EXPECT_EQ(slurp(file("Bob")), "not a map");  // left as it was
}

TEST_F(ChatStateTest, ConcurrentWritesOfOneCharacterKeepEveryKey) {
  testing::StdoutCapture capture;  // the first reads report the missing file
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) set_chat_state(env.ref, std::to_string(t) + "." + std::to_string(i), "x");
    });
  for (auto& th : threads) th.join();
  capture.take();
  int kept = 0;
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 10; ++i) kept += get_chat_state(env.ref, std::to_string(t) + "." + std::to_string(i)) == "x";
  EXPECT_EQ(kept, 40);
}

}  // namespace
}  // namespace quorvel
