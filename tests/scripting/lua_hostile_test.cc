// Scripts that attack the binding itself: forged function blocks, the
// protected-body trampoline called by hand, __gc taken away. Each gives a Lua
// error or a plain result, the state keeps serving, and closing it releases
// every handle it made exactly once. These tests also run with leak
// detection on (see tests/CMakeLists.txt).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "scripting/lua_api.h"
#include "scripting/lua_cache.h"
#include "scripting/lua_import.h"
#include "scripting/script_call.h"
#include "tests/support/lua_test_state.h"
#include "tests/support/script_test_env.h"

namespace quorvel::lua {
namespace {

using quorvel::testing::ScriptTestEnv;
using quorvel::testing::TestLuaState;

// Counts the live copies of a captured object: a function's handle is alive
// exactly while its copy is.
struct Tracker {
  std::shared_ptr<int> token = std::make_shared<int>(0);
  long live() const { return token.use_count() - 1; }
};

// A state with the typed function f (gives "ok") and the raw function make,
// which gives a new program function (giving "made") each time it is called.
class HostileState {
 public:
  explicit HostileState(const Tracker& tracker) {
    registerImportedFunction(L, "f", [t = tracker.token]() { return std::string("ok"); });
    pushImportedFunction(L, "make", [t = tracker.token](lua_State* S) {
      pushImportedFunction(S, "made", [t](lua_State* S2) {
        lua_pushbytes(S2, "made");
        return 1;
      });
      return 1;
    });
    lua_setglobal(L, "make");
  }
  TestLuaState L;
};

constexpr const char* kNotOurs = "called value is not a program function";
constexpr const char* kNotABody = "the program's protected body is not a script function";

TEST(LuaHostileScripts, ForgedBlocksAreNeverReadAsHandles) {
  struct Case {
    const char* name;
    const char* chunk;
    std::string result;
  };
  const Case cases[] = {
      {"forged-called", "local o = newproxy() debug.setmetatable(o, getmetatable(f)) return select(2, pcall(o))",
       kNotOurs},
      {"other-userdata-called",
       "local o = io.tmpfile() debug.setmetatable(o, getmetatable(f)) return select(2, pcall(o))", kNotOurs},
      {"forged-collected",
       "do local o = newproxy() debug.setmetatable(o, getmetatable(f)) end "
       "do debug.setmetatable(io.stdout, getmetatable(f)) end "
       "collectgarbage() collectgarbage() return 'collected'",
       "collected"},
      {"release-called-on-others",
       "local gc = getmetatable(f).__gc gc(newproxy()) gc(io.stderr) gc(5) gc() "
       "return io.type(io.stderr)",
       "file"},
      {"forged-with-replaced-entry",
       "local mt = getmetatable(f) local fake = {__gc = mt.__gc, __call = mt.__call} "
       "debug.getregistry().DravikImportedFunction = fake "
       "local o = newproxy() debug.setmetatable(o, fake) local _, e = pcall(o) "
       "o = nil collectgarbage() return e",
       kNotOurs},
      {"entry-replaced-by-a-number", "debug.getregistry().DravikImportedFunction = 5 return make()()", "made"},
      {"entry-replaced-by-an-empty-table", "debug.getregistry().DravikImportedFunction = {} return make()()",
       "made"},
      {"program-function-in-a-coroutine", "return coroutine.wrap(function() return f() .. make()() end)()", "okmade"},
      {"forged-in-a-coroutine",
       "return coroutine.wrap(function() local o = newproxy() debug.setmetatable(o, getmetatable(f)) "
       "return select(2, pcall(o)) end)()",
       kNotOurs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tracker tracker;
    {
      HostileState s(tracker);
      EXPECT_EQ(s.L.eval(std::string("(function() ") + c.chunk + " end)()"), c.result);
      s.L.run("collectgarbage()");
      // Our own functions are untouched and keep serving.
      EXPECT_EQ(s.L.eval("f()"), "ok");
      EXPECT_EQ(tracker.live(), 2);
    }
    EXPECT_EQ(tracker.live(), 0);
  }
}

// The chunk that finds the trampoline behind lua_pcallBody in the registry
// (the one C function under a light-userdata key) as the globals key, tramp.
constexpr const char* kFindTrampoline =
    "for k, v in pairs(debug.getregistry()) do "
    "  if type(k) == 'userdata' and type(v) == 'function' and debug.getinfo(v).what == 'C' then "
    "    key, tramp = k, v end end "
    "assert(tramp, 'no trampoline')";

int runBody(lua_State* L, bool& ran) {
  ran = false;
  return lua_pcallBody(L, 0, 0, 0, [&ran](lua_State*) {
    ran = true;
    return 0;
  });
}

TEST(LuaHostileScripts, TheBodyTrampolineRefusesScriptCalls) {
  TestLuaState L;
  bool ran = false;
  ASSERT_EQ(runBody(L, ran), 0);
  ASSERT_EQ(L.run(kFindTrampoline), "");
  for (const char* call : {"tramp, 5", "tramp, io.stdout", "tramp", "tramp, newproxy()", "tramp, key",
                           "tramp, nil, key", "coroutine.wrap(function(...) return tramp(...) end), key"}) {
    SCOPED_TRACE(call);
    EXPECT_EQ(L.eval(std::string("tostring(pcall(") + call + "))"), "false");
    const std::string message = L.eval(std::string("select(2, pcall(") + call + "))");
    EXPECT_NE(message.find(kNotABody), std::string::npos) << message;
  }
  // Called by a script that runs inside a body of ours.
  std::string inner;
  ASSERT_EQ(lua_pcallBody(L, 0, 0, 0,
                          [&inner](lua_State* S) {
                            inner = quorvel::testing::luaEval(S, "tostring(pcall(tramp, 5))");
                            return 0;
                          }),
            0);
  EXPECT_EQ(inner, "false");
  EXPECT_EQ(lua_gettop(L), 0);

  // A call hook sees the trampoline's arguments only if it runs for that call.
  ASSERT_EQ(L.run("stolen = 0 debug.sethook(function() "
                  "  for i = 1, 10 do local n, v = debug.getlocal(2, i) "
                  "    if type(v) == 'userdata' and pcall(tramp, v) then stolen = stolen + 1 end end end, 'c')"),
            "");
  EXPECT_EQ(runBody(L, ran), 0);
  EXPECT_TRUE(ran);
  ASSERT_EQ(L.run("debug.sethook()"), "");
  EXPECT_EQ(L.eval("stolen"), "0");

  // A replaced entry never stands in for the program's own body, and is put back.
  for (const char* replacement : {"function() end", "print", "5"}) {
    SCOPED_TRACE(replacement);
    ASSERT_EQ(L.run(std::string("debug.getregistry()[key] = ") + replacement), "");
    EXPECT_EQ(runBody(L, ran), 0);
    EXPECT_TRUE(ran);
    EXPECT_EQ(L.eval("(function() local t = debug.getregistry()[key] "
                     "return tostring(t ~= print and debug.getinfo(t).what == 'C' and not pcall(t, 5)) end)()"),
              "true");
  }
  EXPECT_EQ(lua_gettop(L), 0);
}

TEST(LuaHostileScripts, ClosingTheStateReleasesHandlesWhoseGcWasTakenAway) {
  const char* const chunks[] = {
      "getmetatable(f).__gc = nil f = nil make = nil collectgarbage()",
      "getmetatable(f).__gc = nil local a, b = make(), make() collectgarbage()",
      "debug.setmetatable(f, nil) f = nil collectgarbage()",
      // Released once by hand, then never by Lua: still released only once.
      "local gc = getmetatable(f).__gc getmetatable(f).__gc = nil gc(f) gc(f) f = nil collectgarbage()",
      "getmetatable(f).__gc = function(o) kept = o end f = nil collectgarbage()",
      "debug.getregistry().DravikImportedFunction = {} local g = make() collectgarbage()",
  };
  for (const char* chunk : chunks) {
    SCOPED_TRACE(chunk);
    const std::size_t before = liveFunctionHandles();
    Tracker tracker;
    {
      HostileState s(tracker);
      EXPECT_EQ(s.L.run(chunk), "");
      EXPECT_GT(liveFunctionHandles(), before);
    }
    EXPECT_EQ(tracker.live(), 0);
    EXPECT_EQ(liveFunctionHandles(), before);
  }
}

// A cached state whose script took __gc away from its functions, closed by
// another thread than the one that made it.
TEST(LuaHostileScripts, ACachedStateClosedOnAnotherThreadReleasesItsHandles) {
  const std::size_t before = liveFunctionHandles();
  {
    ScriptTestEnv env;
    env.writeScript("gc.lua",
                    "getmetatable(quorvel_debug_print).__gc = nil\n"
                    "debug.setmetatable(quorvel_debug_print, nil)\n"
                    "return function(t) return t.text end\n");
    ::testing::internal::CaptureStdout();
    auto out = run_lua_code("whenever", "scripts/gc.lua", env.ref(false), {}, "page");
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(out.ok()) << out.failure().message;
    EXPECT_EQ(out.value(), ScriptResults{"page"});
    EXPECT_EQ(env.session->lua_script_cache->get().size(), 1u);
    EXPECT_GT(liveFunctionHandles(), before);
    std::thread closer([&env] { clear_lua_script_cache(*env.session); });
    closer.join();
    EXPECT_EQ(liveFunctionHandles(), before);
  }
  EXPECT_EQ(liveFunctionHandles(), before);
}

}  // namespace
}  // namespace quorvel::lua
