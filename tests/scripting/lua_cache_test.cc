/*
 * Checks how lua_instance_cache creates, shares, locks and closes Lua states, using a script that
 * leaves evidence of both reuse and closing. The script counts calls in a global, so "1" means a
 * fresh state and "2" a reused one, and a finalizer appends one x to closed.txt when its state
 * closes. SetUp writes that script before each test; callCount then runs the stored function
 * through the cache, and tests compare the count with the cache's size and the number of closed
 * states. The last two tests use threads to show that one key is exclusive while different keys
 * overlap.
 */
#include "scripting/lua_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "scripting/lua_api.h"
#include "tests/support/script_test_env.h"

namespace quorvel {
namespace {

using testing::ScriptTestEnv;

// A script whose global counts the calls of its state, and whose state
// leaves a marker file when it is closed.
const std::string kCountingPrelude =
    "calls = 0\n"
    "local p = newproxy(true)\n"
    "getmetatable(p).__gc = function() local f = io.open('closed.txt', 'a') f:write('x') f:close() end\n"
    "keeper = p\n";
// The main chunk sets calls to 0 when a state is set up, while the returned function runs once per
// call, so the number grows only as long as the same state is handed out.
const std::string kCountingScript =
    kCountingPrelude + "return function(t) calls = calls + 1 return tostring(calls) end";

class LuaCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { env.writeScript("c.lua", kCountingScript); }

  // Calls the stored function on the state the cache hands out.
  std::string callCount(const RefType& ref, const std::string& level = "process") {
    ::testing::internal::CaptureStdout();
    // The action relies on the stack it is given: position 1 serves as the message handler of
    // lua_pcall. The result is copied out before lua_settop cuts the stack back to that one value,
    // which the next call on a cached state needs again.
    auto out = lua_instance_cache(level, "scripts/c.lua", ref, [](lua_State* L) -> ScriptOutcome<ScriptResults> {
      lua::lua_getglobal(L, "quorvel_stored_wrapped_function");
      lua::lua_pcall(L, 0, 1, 1);
      ScriptResults r{lua::lua_tobytes(L, -1)};
      lua::lua_settop(L, 1);
      return r;
    });
    ::testing::internal::GetCapturedStdout();
    // Failures come back in the same string as counts, so a test can compare either with one
    // expression.
    if (!out.ok()) return "failure: " + out.failure().message;
    return *out.value().at(0);
  }
  // The finalizer writes one character per closed state, so the file's length is the count.
  int closedStates() const { return static_cast<int>(env.readFile("closed.txt").size()); }
  std::size_t cacheSize() const { return env.session->lua_script_cache->get().size(); }

  ScriptTestEnv env;
};

TEST_F(LuaCacheTest, ReadableStateKeepsOneStatePerKey) {
  EXPECT_EQ(callCount(env.ref()), "1");
  EXPECT_EQ(callCount(env.ref()), "2");
  EXPECT_EQ(callCount(env.ref(), "printer"), "1");  // another level, another state
  EXPECT_EQ(cacheSize(), 2u);
  EXPECT_EQ(closedStates(), 0);
  // Another browser session has a cache of its own.
  EXPECT_EQ(callCount(env.refOfNewSession()), "1");
}

// Nothing is kept when the state is not readable: both calls count from 1, and each state is
// closed by the end of its call, which gives two marks and two "close lua" lines in the timing
// log.
TEST_F(LuaCacheTest, UnreadableStateGetsAFreshStateEachCall) {
  EXPECT_EQ(callCount(env.ref(false)), "1");
  EXPECT_EQ(callCount(env.ref(false)), "1");
  EXPECT_EQ(cacheSize(), 0u);
  EXPECT_EQ(closedStates(), 2);
  std::size_t close_lines = 0;
  for (const auto& line : env.timingLog())
    if (line.find("<] close lua") != std::string::npos) ++close_lines;
  EXPECT_EQ(close_lines, 2u);
}

// The same unreadable reference as in the test above, but at this level the second call finds the
// first one's state.
TEST_F(LuaCacheTest, WheneverIsCachedEvenBeforeLogin) {
  EXPECT_EQ(callCount(env.ref(false), "whenever"), "1");
  EXPECT_EQ(callCount(env.ref(false), "whenever"), "2");
  EXPECT_EQ(cacheSize(), 1u);
}

TEST_F(LuaCacheTest, FailedSetupIsNotCachedAndIsRetried) {
  env.writeScript("c.lua", "return function(");
  // rfind with position 0 matches only at the start, so this is a prefix test; the rest of the
  // message is Lua's own syntax error text.
  EXPECT_EQ(callCount(env.ref()).rfind("failure: error 3 loading code (scripts/c.lua):", 0), 0u);
  EXPECT_EQ(cacheSize(), 0u);
  EXPECT_EQ(closedStates(), 0);  // a failed set-up's state has no __gc marker yet, but is closed
  env.writeScript("c.lua", kCountingScript);
  // The same key now loads the mended file; a remembered failure would be returned here instead of
  // "1".
  EXPECT_EQ(callCount(env.ref()), "1");
  EXPECT_EQ(cacheSize(), 1u);
}

// Unlike a syntax error, this failure comes after the prelude has run, so the finalizer is already
// in place and the closing leaves its mark.
TEST_F(LuaCacheTest, MainChunkFailureClosesTheState) {
  env.writeScript("c.lua", kCountingPrelude + "error('late')");
  EXPECT_EQ(callCount(env.ref()).rfind("failure: error running loading code", 0), 0u);
  EXPECT_EQ(cacheSize(), 0u);
  EXPECT_EQ(closedStates(), 1);
}

TEST_F(LuaCacheTest, EmptyingTheCacheClosesItsStates) {
  callCount(env.ref());
  callCount(env.ref(), "printer");
  EXPECT_EQ(closedStates(), 0);
  clear_lua_script_cache(*env.session);
  EXPECT_EQ(closedStates(), 2);
  EXPECT_EQ(callCount(env.ref()), "1");  // a new state
}

// The cache is emptied from inside the action, while the action's own state is in use. The state
// must outlive its cache entry until the action returns: 0 closed inside, 1 afterwards.
TEST_F(LuaCacheTest, StateRemovedWhileInUseClosesAfterTheCall) {
  callCount(env.ref());
  auto out = lua_instance_cache("process", "scripts/c.lua", env.ref(), [&](lua_State*) -> ScriptOutcome<ScriptResults> {
    clear_lua_script_cache(*env.session);
    EXPECT_EQ(closedStates(), 0);
    return ScriptResults{};
  });
  EXPECT_TRUE(out.ok());
  EXPECT_EQ(closedStates(), 1);
}

TEST_F(LuaCacheTest, ActionExceptionPutsTheStateBack) {
  callCount(env.ref());
  EXPECT_THROW(lua_instance_cache("process", "scripts/c.lua", env.ref(),
                                  [](lua_State*) -> ScriptOutcome<ScriptResults> { throw std::runtime_error("x"); }),
               std::runtime_error);
  // The throwing action never called the counter, so the next count is 2; a new state would give
  // 1.
  EXPECT_EQ(callCount(env.ref()), "2");  // same state, not stuck
}

TEST_F(LuaCacheTest, OneKeyRunsOneCallAtATime) {
  std::atomic<int> active{0};
  std::atomic<int> most{0};
  std::mutex mutex;
  std::set<lua_State*> states;
  auto action = [&](lua_State* L) -> ScriptOutcome<ScriptResults> {
    const int now = ++active;
    int seen = most.load();
    // Raises most to the highest number of actions seen at once. A failed exchange reloads seen,
    // so the loop ends when this thread's number is stored or another thread has stored one at
    // least as high.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      states.insert(L);
    }
    // Holds the state long enough for the other threads to arrive, so that a missing lock would
    // show as an overlap.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --active;
    return ScriptResults{};
  };
  std::vector<std::thread> threads;
  ::testing::internal::CaptureStdout();
  // Output is captured once around all threads, because googletest allows a single stdout capture
  // at a time.
  for (int i = 0; i < 4; ++i) {
    // First calls race on a fresh key: only one state may win.
    threads.emplace_back([&] { lua_instance_cache("whenever", "scripts/c.lua", env.ref(), action); });
  }
  for (auto& t : threads) t.join();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(states.size(), 1u);
  EXPECT_EQ(cacheSize(), 1u);
}

TEST_F(LuaCacheTest, DifferentKeysRunAtTheSameTime) {
  // Both states are made beforehand, so the threads meet in their actions without waiting for a
  // set-up.
  callCount(env.ref(), "process");
  callCount(env.ref(), "printer");
  std::mutex mutex;
  std::condition_variable cv;
  int inside = 0;
  bool met = true;
  auto action = [&](lua_State*) -> ScriptOutcome<ScriptResults> {
    std::unique_lock<std::mutex> lock(mutex);
    ++inside;
    cv.notify_all();
    // Each action waits until both are inside. If the keys shared a lock, the first would wait
    // alone for 5 seconds and clear met. inside is never lowered, or the slower thread could wake
    // to find 1.
    if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return inside == 2; })) met = false;
    return ScriptResults{};
  };
  std::thread a([&] { lua_instance_cache("process", "scripts/c.lua", env.ref(), action); });
  std::thread b([&] { lua_instance_cache("printer", "scripts/c.lua", env.ref(), action); });
  a.join();
  b.join();
  EXPECT_TRUE(met);
}

}  // namespace
}  // namespace quorvel
