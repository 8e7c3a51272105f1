/*
 * Checks how C++ callables become Lua values and how errors and ownership cross that border.
 * pushImportedFunction leaves a raw function, which works on the Lua stack itself, on top of the
 * stack for the test to name with lua_setglobal; registerImportedFunction sets the global directly
 * and converts arguments and result by the callable's types. Both make userdata with one shared
 * metatable, whose __call runs the callable and whose __gc releases it. The tests go through
 * argument errors, C++ exceptions, nested calls between both languages, and release by collection,
 * by hand and by closing the state. Captured shared pointers show by their use count whether a
 * callable or a stack frame is gone.
 */
#include "scripting/lua_import.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/exceptions.h"
#include "tests/support/lua_test_state.h"

namespace quorvel::lua {
namespace {

using quorvel::testing::TestLuaState;

// Counts the live copies of a captured object, so a test sees when Lua
// releases a function (and whether a frame's objects were destroyed).
struct Tracker {
  std::shared_ptr<int> token = std::make_shared<int>(0);
  // The tracker's own pointer is taken off: with four functions holding a copy, use_count is 5 and
  // live gives 4.
  long live() const { return token.use_count() - 1; }
};

TEST(LuaImportTest, SharedMetatableMadeOnceWithTwoEntries) {
  TestLuaState L;
  pushImportedFunction(L, "f", [](lua_State*) { return 0; });
  lua_setglobal(L, "f");
  pushImportedFunction(L, "g", [](lua_State*) { return 0; });
  lua_setglobal(L, "g");
  EXPECT_EQ(L.eval("tostring(getmetatable(f) == getmetatable(g))"), "true");
  // The shared metatable lives in the registry under this name, where a second push finds it
  // again.
  EXPECT_EQ(L.eval("tostring(getmetatable(f) == debug.getregistry().DravikImportedFunction)"), "true");
  EXPECT_EQ(L.eval("type(f)"), "userdata");
  EXPECT_EQ(L.run("local n = 0 for k in pairs(getmetatable(f)) do n = n + 1 end "
                  "assert(n == 2, n) assert(type(getmetatable(f).__gc) == 'function') "
                  "assert(type(getmetatable(f).__call) == 'function')"),
            "");
}

TEST(LuaImportTest, RawFunctionSeesItsArgumentsFromPositionOne) {
  TestLuaState L;
  pushImportedFunction(L, "sum", [](lua_State* S) {
    LuaNumber total = 0;
    // lua_gettop is the number of arguments, since the function itself is not on the stack its
    // body sees; sum() therefore skips the loop and still returns two results.
    for (int i = 1; i <= lua_gettop(S); ++i) total += lua_tonumber(S, i);
    lua_pushnumber(S, total);
    pushValue(S, "second");
    return 2;
  });
  lua_setglobal(L, "sum");
  EXPECT_EQ(L.eval("select('#', sum(1, 2, 3))"), "2");
  EXPECT_EQ(L.eval("sum(1, 2, 3)"), "6");
  EXPECT_EQ(L.eval("select(2, sum())"), "second");
}

// A raw function returns its number of results, or -1 to raise whatever is on top of the stack.
// The table arrives at pcall as the same kind of value, with its field code intact, and is not
// turned into text.
TEST(LuaImportTest, NegativeResultRaisesTheTopValue) {
  TestLuaState L;
  pushImportedFunction(L, "fail", [](lua_State* S) {
    lua_newtable(S);
    lua_pushinteger(S, 5);
    // The number is on top, so the table is at -2; lua_setfield takes the number off and leaves
    // the table as the value to raise.
    lua_setfield(S, -2, "code");
    return -1;
  });
  lua_setglobal(L, "fail");
  EXPECT_EQ(L.eval("select(2, pcall(fail)).code"), "5");  // any value, unchanged
}

TEST(LuaImportTest, TypedFunctionArgumentErrors) {
  TestLuaState L;
  registerImportedFunction(L, "upper", [](std::string s) {
    // std::toupper is defined only for values of unsigned char and EOF, so a negative char has to
    // be cast first.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  });
  registerImportedFunction(L, "pair", [](const std::string& a, const std::string& b) { return a + "|" + b; });

  // A missing argument reads "no value", while an explicit nil further down reads "nil". The
  // arguments are numbered from 1, and pair gets as far as #2 because its first one converts.
  EXPECT_EQ(L.eval("select(2, pcall(upper))"), "bad argument #1 to '?' (string expected, got no value)");
  EXPECT_EQ(L.eval("select(2, pcall(upper, {}))"), "bad argument #1 to '?' (string expected, got table)");
  EXPECT_EQ(L.eval("select(2, pcall(pair, 'a'))"), "bad argument #2 to '?' (string expected, got no value)");
  EXPECT_EQ(L.eval("select(2, pcall(pair, 'a', true))"), "bad argument #2 to '?' (string expected, got boolean)");
  EXPECT_EQ(L.run("upper(nil)"), "error: bad argument #1 to '?' (string expected, got nil)");
}

TEST(LuaImportTest, TypedFunctionCalls) {
  TestLuaState L;
  int calls = 0;
  registerImportedFunction(L, "echo", [&](const std::string& s) {
    ++calls;
    return s;
  });
  registerImportedFunction(L, "nothing", [&](const std::string&) { ++calls; });
  registerImportedFunction(L, "twice", [](int n) { return 2 * n; });

  EXPECT_EQ(L.eval("echo(12)"), "12");  // a number reads as its text
  EXPECT_EQ(L.eval("echo('a', 'b', 'c')"), "a");
  // A void function still gives one result, nil, so select counts 1 and not 0.
  EXPECT_EQ(L.eval("select('#', nothing('x'))"), "1");
  EXPECT_EQ(L.eval("tostring(nothing('x'))"), "nil");
  EXPECT_EQ(L.eval("twice('21')"), "42");
  // The length shows that strings pass as bytes with their size: a, a zero byte, byte 255 and b
  // make 4, where a zero-terminated copy would stop at 1.
  EXPECT_EQ(L.eval("#echo('a\\0\\255b')"), "4");
  // Three calls of echo and two of nothing; twice does not count its own.
  EXPECT_EQ(calls, 5);
  EXPECT_EQ(L.eval("select(2, pcall(nothing))"), "bad argument #1 to '?' (string expected, got no value)");
  EXPECT_EQ(calls, 5);  // not run on an argument error
}

// Each kind of exception has its own text: InternalError is quoted with its inner quotes escaped,
// UserError is wrapped in "user error (...)", another std::exception gives its what(), and a
// thrown int has no text to give. Raw and typed functions behave alike here.
TEST(LuaImportTest, ExceptionsBecomeLuaErrorsWithTheirShownText) {
  TestLuaState L;
  registerImportedFunction(L, "internal", []() -> std::string { throw InternalError("bad \"thing\""); });
  registerImportedFunction(L, "user", [](const std::string& s) -> std::string { throw UserError(s); });
  registerImportedFunction(L, "runtime", []() { throw std::runtime_error("plain failure"); });
  registerImportedFunction(L, "weird", []() { throw 42; });
  pushImportedFunction(L, "rawthrow", [](lua_State*) -> int { throw UserError("raw"); });
  lua_setglobal(L, "rawthrow");

  EXPECT_EQ(L.eval("select(2, pcall(internal))"), "InternalError \"bad \\\"thing\\\"\"");
  EXPECT_EQ(L.eval("select(2, pcall(user, 'msg'))"), "user error (msg)");
  EXPECT_EQ(L.eval("tostring(pcall(user, 'msg'))"), "false");
  EXPECT_EQ(L.eval("select(2, pcall(runtime))"), "plain failure");
  EXPECT_EQ(L.eval("select(2, pcall(weird))"), "unknown exception");
  EXPECT_EQ(L.run("rawthrow()"), "error: user error (raw)");  // no position prefix
  // Neither the caught errors nor the uncaught one may leave a value behind on the state's stack.
  EXPECT_EQ(lua_gettop(L), 0);
}

TEST(LuaImportTest, ClosingTheStateReleasesEveryHandleOnce) {
  Tracker tracker;
  {
    TestLuaState L;
    for (const char* name : {"a", "b", "c"}) {
      registerImportedFunction(L, name, [t = tracker.token]() { return 1; });
    }
    // Never made a global: it stays on the stack, so closing the state has to release a function
    // that no name refers to. It brings the count from three to 4.
    pushImportedFunction(L, "kept_on_stack", [t = tracker.token](lua_State*) { return 0; });
    EXPECT_EQ(tracker.live(), 4);
  }
  EXPECT_EQ(tracker.live(), 0);
}

TEST(LuaImportTest, ReplacedGlobalIsReleasedWhenCollected) {
  Tracker first;
  Tracker second;
  TestLuaState L;
  registerImportedFunction(L, "f", [t = first.token]() { return 1; });
  registerImportedFunction(L, "f", [t = second.token]() { return 2; });
  EXPECT_EQ(L.eval("f()"), "2");
  // Replacing the global only makes the first function unreachable; its captured copy goes when a
  // full collection runs the finalizer. The second is still held by the global f and must survive.
  lua_gc(L, GCCONTROL::GCCOLLECT, 0);
  EXPECT_EQ(first.live(), 0);
  EXPECT_EQ(second.live(), 1);
}

// Scripts can reach the handlers through getmetatable; misuse gives Lua
// errors, never a crash or a read of a released handle.
TEST(LuaImportTest, MisusedHandlersFailCleanly) {
  // The order matters: foreign values are tried while f is alive, then f is released by hand, and
  // the later calls work on a userdata that still exists but holds no callable.
  Tracker tracker;
  TestLuaState L;
  registerImportedFunction(L, "f", [t = tracker.token]() { return 1; });
  // __call is given a number and then a userdata made by the script, so being a userdata is not
  // enough to be accepted. __gc ignores foreign values silently instead of raising.
  EXPECT_EQ(L.eval("select(2, pcall(getmetatable(f).__call, 5))"), "called value is not a program function");
  EXPECT_EQ(L.eval("select(2, pcall(getmetatable(f).__call, newproxy()))"), "called value is not a program function");
  EXPECT_EQ(L.run("getmetatable(f).__gc(5) getmetatable(f).__gc({})"), "");
  EXPECT_EQ(L.run("getmetatable(f).__gc(f)"), "");
  // The callable is gone although the global f still refers to its userdata.
  EXPECT_EQ(tracker.live(), 0);
  EXPECT_EQ(L.eval("select(2, pcall(f))"), "program function already released");
  EXPECT_EQ(L.run("getmetatable(f).__gc(f)"), "");  // twice is harmless
}

// A function that releases itself while it runs keeps running safely.
TEST(LuaImportTest, ReleaseDuringOwnCallIsSafe) {
  TestLuaState L;
  auto payload = std::make_shared<std::string>("still here");
  pushImportedFunction(L, "selfrelease", [payload](lua_State* S) {
    lua_getglobal(S, "release_me");
    lua_call(S, 0, 0);
    // By now release_me has released this very function, yet payload is one of its captures; the
    // running call must hold the callable until it returns.
    pushValue(S, *payload);
    return 1;
  });
  lua_setglobal(L, "selfrelease");
  L.run("function release_me() getmetatable(selfrelease).__gc(selfrelease) end");
  EXPECT_EQ(L.eval("selfrelease()"), "still here");
  // Only the test's own pointer is left: the call kept the captures alive for its duration and
  // then let them go.
  EXPECT_EQ(payload.use_count(), 1);
}

// Lua -> program function -> Lua -> error: the error crosses the program's
// frames as a C++ exception, destroying what they hold, and reaches the
// script's pcall with its own value.
TEST(LuaImportTest, LuaErrorInsideACallbackUnwindsProgramFrames) {
  TestLuaState L;
  Tracker tracker;
  // tracker is captured by reference, so the count covers only the held pointers of running frames
  // and must return to 0 once these are left.
  pushImportedFunction(L, "with_callback", [&tracker](lua_State* S) {
    auto held = tracker.token;                  // a live object in this frame
    std::vector<std::string> buffer(100, "x");  // and a heap allocation
    lua_pushvalue(S, 1);
    // An unprotected call: an error in the callback does not return here but leaves this frame,
    // which must run the destructors of held and buffer on its way.
    lua_call(S, 0, 1);
    return 1;
  });
  lua_setglobal(L, "with_callback");
  registerImportedFunction(L, "thrower", []() -> std::string { throw UserError("deep"); });

  EXPECT_EQ(L.eval("with_callback(function() return 'fine' end)"), "fine");
  // Level 0 keeps error from adding a position, so the text can be compared exactly.
  EXPECT_EQ(L.eval("select(2, pcall(with_callback, function() error('boom', 0) end))"), "boom");
  EXPECT_EQ(L.eval("select(2, pcall(with_callback, function() error({tag = 't'}) end)).tag"), "t");
  // One level deeper: the inner program function fails with an exception.
  EXPECT_EQ(L.eval("select(2, pcall(with_callback, function() return thrower() end))"), "user error (deep)");
  // Two frames of with_callback are open when the inner error is raised, and both have to be
  // unwound before the outer pcall gets the value.
  EXPECT_EQ(L.eval("select(2, pcall(with_callback, function() "
                   "return with_callback(function() error('inner', 0) end) end))"),
            "inner");
  EXPECT_EQ(tracker.live(), 0);
  // The state stays usable.
  EXPECT_EQ(L.eval("with_callback(function() return 'again' end)"), "again");
}

// A raw function that catches a Lua error by pcall reports it the ordinary way.
TEST(LuaImportTest, RawFunctionCanCatchTheCallbackErrorItself) {
  TestLuaState L;
  pushImportedFunction(L, "guarded", [](lua_State* S) {
    lua_pushvalue(S, 1);
    // With no results asked for, a success leaves nothing to clean up; on failure the error value
    // is on top. It is copied into a string of the program and pushed again with the prefix, and
    // -1 raises that new message.
    if (lua_pcall(S, 0, 0, 0) != 0) {
      const std::string message = "callback failed: " + lua_tobytes(S, -1);
      lua_pushbytes(S, message);
      return -1;
    }
    return 0;
  });
  lua_setglobal(L, "guarded");
  EXPECT_EQ(L.run("guarded(function() error('x', 0) end)"), "error: callback failed: x");
}

// Handles are made and released on several threads at once, each thread
// with its own state.
TEST(LuaImportTest, StatesOnSeveralThreads) {
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&calls] {
      for (int round = 0; round < 20; ++round) {
        // A new state per round, used by one thread only, so what the threads can share in the
        // binding is put to work by many states made and closed at once.
        TestLuaState L;
        registerImportedFunction(L, "hit", [&calls](int n) {
          calls += 1;
          return n + 1;
        });
        EXPECT_EQ(L.run("local n = 0 for i = 1, 10 do n = hit(n) end assert(n == 10)"), "");
        // Each local f is another reference to the same userdata, so the collection must not
        // release hit; that happens when L closes at the end of the round.
        L.run("for i = 1, 10 do local f = hit end collectgarbage()");
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Read after the joins: 4 threads with 20 rounds of 10 calls make 800, and the second script
  // adds none because it never calls hit.
  EXPECT_EQ(calls.load(), 4 * 20 * 10);
}

}  // namespace
}  // namespace quorvel::lua
