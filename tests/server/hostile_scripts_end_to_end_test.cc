// Scripts that attack the Lua binding, run by the real binary: each attack
// gives a red box or a page, the process keeps serving, and it shuts down
// cleanly with leak detection on.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/support/fake_game_server.h"
#include "tests/support/proxy_process.h"

namespace quorvel::testing {
namespace {

const char* const kCookie = "Cookie: PHPSESSID=abc123\r\n";
const char* const kPwd = "0123456789abcdef0123456789abcdef";

// printer.lua runs the attack the request names (?attack=<name>) and marks
// the page with "[<name>]" when the attack did not raise.
const char* const kPrinter = R"lua(
local fn = quorvel_debug_print
local function trampoline()
  for k, v in pairs(debug.getregistry()) do
    if type(k) == 'userdata' and type(v) == 'function' and debug.getinfo(v).what == 'C' then return k, v end
  end
  error('no trampoline')
end
local attacks = {
  forged = function()
    local o = newproxy() debug.setmetatable(o, getmetatable(fn)) o()
  end,
  forged_collected = function()
    do local o = newproxy() debug.setmetatable(o, getmetatable(fn)) end
    collectgarbage() collectgarbage()
  end,
  replaced_entry = function()
    local mt = getmetatable(fn)
    local fake = {__gc = mt.__gc, __call = mt.__call}
    debug.getregistry().DravikImportedFunction = fake
    local o = newproxy() debug.setmetatable(o, fake) o()
  end,
  tramp_number = function() local _, t = trampoline() t(5) end,
  tramp_userdata = function() local _, t = trampoline() t(io.stdout) end,
  tramp_replaced = function() local k = trampoline() debug.getregistry()[k] = function() end end,
  gc_shared = function() getmetatable(fn).__gc = nil end,
  gc_one = function()
    for k, v in pairs(_G) do
      if type(v) == 'userdata' and v ~= fn and k ~= 'get_shutdown_secret_key' then
        debug.setmetatable(v, nil) _G[k] = nil return
      end
    end
  end,
  coroutine = function() coroutine.wrap(function() fn('from a coroutine') end)() end,
}
return function(input)
  local name = (input.requestquery or ''):match('attack=([%w_]+)')
  if name == 'key' then return input.text .. '<key>' .. get_shutdown_secret_key() .. '</key>' end
  if name then attacks[name]() return input.text .. '[' .. name .. ']' end
  return input.text .. '[ok]'
end
)lua";

class HostileScriptsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.copyShippedScripts();
    dir_.markDataFilesFresh();
    dir_.write("scripts/printer.lua", kPrinter);
    game_.setPage("/main.php", "<html>main</html>");
  }

  std::map<std::string, std::string> env() const {
    return offlineEnv(game_.baseUrl(), {{"ASAN_OPTIONS", "detect_leaks=1"}});
  }

  WorkDir dir_;
  FakeGameServer game_;
};

TEST_F(HostileScriptsEndToEnd, EveryAttackGivesARedBoxOrAPageAndTheProcessKeepsServing) {
  struct Attack {
    const char* name;
    const char* error;  // in the red box; null: the page is served with the mark
  };
  const Attack attacks[] = {
      {"forged", "called value is not a program function"},
      {"forged_collected", nullptr},
      {"replaced_entry", "called value is not a program function"},
      {"tramp_number", "the program's protected body is not a script function"},
      {"tramp_userdata", "the program's protected body is not a script function"},
      {"tramp_replaced", nullptr},
      {"gc_shared", nullptr},
      {"gc_one", nullptr},
      {"coroutine", nullptr},
  };
  ProxyProcess p(dir_, env());
  ASSERT_TRUE(p.waitUntilServing()) << p.output() << p.errors();
  // Twice: on the first state, then on a new one after the cache is emptied
  // (closing the old state on whichever worker serves that request).
  for (int round = 0; round < 2; ++round) {
    for (const Attack& a : attacks) {
      SCOPED_TRACE(std::string(a.name) + " round " + std::to_string(round));
      HttpAnswer page = httpGet(p.port(), std::string("/main.php?attack=") + a.name, kCookie);
      EXPECT_EQ(page.code, 200);
      if (a.error != nullptr) {
        EXPECT_NE(page.body.find("printer.lua error: "), std::string::npos) << page.body;
        EXPECT_NE(page.body.find(a.error), std::string::npos) << page.body;
      } else {
        EXPECT_NE(page.body.find(std::string("[") + a.name + "]"), std::string::npos) << page.body;
      }
      EXPECT_NE(page.body.find("main"), std::string::npos) << "the fetched page stays under the box";
      // The program's own steps on the state still run.
      EXPECT_NE(httpGet(p.port(), "/main.php", kCookie).body.find("[ok]"), std::string::npos);
    }
    EXPECT_EQ(httpGet(p.port(), std::string("/custom-clear-lua-script-cache?pwd=") + kPwd, kCookie).body,
              "Cleared Lua script cache.");
  }
  EXPECT_EQ(httpGet(p.port(), "/quorvel-test").code, 200);

  HttpAnswer keyed = httpGet(p.port(), "/main.php?attack=key", kCookie);
  const auto at = keyed.body.find("<key>");
  ASSERT_NE(at, std::string::npos) << keyed.body;
  EXPECT_EQ(httpGet(p.port(), "/quorvel-shutdown?secretkey=" + keyed.body.substr(at + 5, 32)).code, 200);
  EXPECT_EQ(p.waitForExit(), 0) << p.errors();
  EXPECT_EQ(p.errors().find("LeakSanitizer"), std::string::npos) << p.errors();
}

}  // namespace
}  // namespace quorvel::testing
