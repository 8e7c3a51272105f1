#include "scripting/script_call.h"

#include "base/console_line.h"
#include "base/exceptions.h"
#include "base/printed_value.h"
#include "client/records.h"
#include "client/text_logs.h"
#include "scripting/lua_api.h"
#include "scripting/lua_cache.h"
#include "scripting/lua_setup.h"

namespace quorvel {

namespace {

using namespace lua;

const std::string* lookupPair(const Params& pairs, const std::string& name) {
  for (const auto& [key, value] : pairs) {
    if (key == name) return &value;
  }
  return nullptr;
}

// "run_lua_code:<path> [<shown path field>, param length <n>, no text]".
void logCall(const RefType& ref, const std::string& path, const Params& pairs) {
  try {
    const std::string* page_path = lookupPair(pairs, "path");
    const std::string* raw = lookupPair(pairs, "raw_input_params");
    const std::optional<std::string> shown_path = page_path ? std::optional<std::string>(*page_path) : std::nullopt;
    const std::string label = "run_lua_code:" + path + " [" + show(shown_path) + ", param length " +
                              std::to_string(raw ? raw->size() : 0) + ", no text]";
    log_timed_action(ref, label, [] {});
  } catch (const std::exception& e) {
    printLine("run_lua_code error: " + displayText(e));
  }
}

void prepareCall(lua_State* L, const Params& pairs, const std::string& page_text) {
  const int top = lua_gettop(L);
  if (top > 1) {
    printLine("Warning: Lua top is " + std::to_string(top));
    lua_settop(L, 1);
  }
  lua_getglobal(L, "quorvel_stored_wrapped_function");
  lua_newtable(L);
  for (const auto& [key, value] : pairs) {
    lua_pushbytes(L, key);
    lua_pushbytes(L, value);
    lua_settable(L, -3);
  }
  lua_pushbytes(L, "text");
  lua_pushbytes(L, page_text);
  lua_settable(L, -3);
}

ScriptResults takeResults(lua_State* L) {
  const int top = lua_gettop(L);
  ScriptResults results;
  for (int i = 2; i <= top; ++i) {
    if (lua_isstring(L, i)) {
      results.emplace_back(lua_tobytes(L, i));
    } else {
      results.emplace_back(std::nullopt);
    }
  }
  lua_settop(L, 1);
  return results;
}

ScriptFailure takeFailure(lua_State* L, const std::string& path) {
  const std::string message = printLuaError(L, "lua-call");
  const std::string traceback = printRecordedTraceback(L, "call-traceback");
  lua_settop(L, 1);
  return ScriptFailure{"error running code (" + path + "):\n" + message, traceback};
}

}  // namespace

ScriptOutcome<ScriptResults> run_lua_code(const std::string& level, const std::string& path, const RefType& ref,
                                          const Params& pairs, const std::string& page_text) {
  return lua_instance_cache(level, path, ref, [&](lua_State* L) -> ScriptOutcome<ScriptResults> {
    logCall(ref, path, pairs);
    log_time_interval(ref, "prepare for lua code", [&] { prepareCall(L, pairs, page_text); });
    const int status =
        log_time_interval(ref, "run lua code: " + path, [&] { return lua::lua_pcall(L, 1, lua::LUA_MULTRET, 1); });
    return log_time_interval(ref, "retrieving results", [&]() -> ScriptOutcome<ScriptResults> {
      if (status == 0) return takeResults(L);
      return takeFailure(L, path);
    });
  });
}

}  // namespace quorvel
