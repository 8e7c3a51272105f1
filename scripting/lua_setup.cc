#include "scripting/lua_setup.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <utility>

#include "base/console_line.h"
#include "base/exceptions.h"
#include "client/records.h"
#include "base/os_helpers.h"
#include "base/system_error.h"
#include "client/text_logs.h"
#include "scripting/lua_api.h"
#include "scripting/lua_import.h"
#include "scripting/lua_values.h"
#include "scripting/run_levels.h"

namespace quorvel {

const char* const kTracebackHandlerChunk =
    "local dtb = debug.traceback; return function(e) quorvel_debug_traceback = dtb(\"\", 2) return e end";

namespace {

using namespace lua;

// The whole file as bytes; a missing or unreadable file fails with the
// system's reason and the path.
std::string readScriptFile(const std::string& path) {
  if (std::optional<std::string> text = readFileIfPresent(path)) return std::move(*text);
  throwSystemError(ENOENT, path);
}

void registerDebugPrint(lua_State* L, const RefType& ref) {
  registerImportedFunction(L, "quorvel_debug_print", [ref](std::string text) -> void {
    log_timed_action(ref, "quorvel_debug_print: " + text, [] {});
  });
}

struct Compiled {
  std::unique_ptr<LuaInstance> instance;
  int status = 0;
};

// Steps up to the compile of the script; the caller times them.
Compiled prepareState(const std::string& level, const std::string& path, const RefType& ref) {
  const std::string text = readScriptFile(path);
  lua_State* raw = lua::luaL_newstate();
  if (raw == nullptr) throw InternalError("Cannot create a Lua state for " + path);
  Compiled out{std::make_unique<LuaInstance>(raw), 0};
  lua_State* L = out.instance->state();
  luaL_openlibs(L);
  register_level_functions(L, level, ref);
  registerDebugPrint(L, ref);
  install_error_handler(L);
  out.status = luaL_loadstring(L, text);
  return out;
}

ScriptFailure compileFailure(lua_State* L, int status, const std::string& path) {
  const std::string message = printLuaError(L, "luaload");
  return ScriptFailure{"error " + std::to_string(status) + " loading code (" + path + "):\n" + message, ""};
}

ScriptFailure runFailure(lua_State* L, const std::string& path) {
  const std::string message = printLuaError(L, "lua");
  const std::string traceback = printRecordedTraceback(L, "traceback");
  return ScriptFailure{"error running loading code (" + path + "):\n" + message, traceback};
}

}  // namespace

LuaInstance::LuaInstance(lua_State* state) : state_(state) {
  if (state_ == nullptr) throw InternalError("LuaInstance without a state");
}

LuaInstance::~LuaInstance() { lua::lua_close(state_); }

void install_error_handler(lua_State* L) {
  // The handler's statuses are not checked: the chunk is constant and sound.
  if (luaL_loadstring(L, kTracebackHandlerChunk) == 0) lua::lua_pcall(L, 0, 1, 0);
  // The handler stores the traceback in an existing global, so a script
  // whose _G refuses new names (__newindex) still gets its own error
  // reported rather than "error in error handling".
  lua_pushbytes(L, "");
  lua_rawsetglobal(L, "quorvel_debug_traceback");
}

std::string luaErrorText(lua_State* L, int index) {
  // Nothing here converts in place: turning a number into a string would
  // allocate, and an allocation may run a script's failing __gc.
  const LTYPE type = lua::lua_type(L, index);
  if (type == LTYPE::TSTRING) return lua::lua_tobytes(L, index);
  if (type == LTYPE::TNUMBER) {
    char text[64];
    std::snprintf(text, sizeof text, "%.14g", lua::lua_tonumber(L, index));  // Lua's own number form
    return text;
  }
  return "(error value of type " + lua::lua_typename(L, type) + ")";
}

std::string printLuaError(lua_State* L, const std::string& tag) {
  printLine(tag + " error!");
  printLine(tag + " error, top = " + std::to_string(lua_gettop(L)));
  const std::string message = luaErrorText(L, -1);
  printLine(tag + " error: " + message);
  return message;
}

std::string printRecordedTraceback(lua_State* L, const std::string& label) {
  std::string traceback;
  const int status = lua_pcallBody(L, 0, 0, 0, [&traceback](lua_State* S) {
    lua_rawgetglobal(S, "quorvel_debug_traceback");
    traceback = luaErrorText(S, -1);
    return 0;
  });
  if (status != 0) lua_pop(L, 1);
  printLine(label + ": " + traceback);
  return traceback;
}

ScriptOutcome<std::unique_ptr<LuaInstance>> setup_lua_instance(const std::string& level, const std::string& path,
                                                               const RefType& ref) {
  Compiled compiled = log_time_interval(ref, "setup lua: " + path, [&] { return prepareState(level, path, ref); });
  lua_State* L = compiled.instance->state();
  if (compiled.status != 0) return compileFailure(L, compiled.status, path);

  const int status =
      log_time_interval(ref, "do lua loading code: " + path, [&] { return lua::lua_pcall(L, 0, LUA_MULTRET, 1); });
  if (status != 0) return runFailure(L, path);
  if (lua_gettop(L) < 2) {
    // Storing the handler as the script's function would leave the stack
    // empty and break every later call; such a script is refused here.
    const std::string message = "the main chunk returned no value";
    printLine("lua error: " + message);
    return ScriptFailure{"error running loading code (" + path + "):\n" + message, ""};
  }
  // Stored raw: a main chunk may have left _G refusing new names.
  const int stored = lua_pcallBody(L, 1, 0, 0, [](lua_State* S) {
    lua_rawsetglobal(S, "quorvel_stored_wrapped_function");
    return 0;
  });
  if (stored != 0) return runFailure(L, path);
  return std::move(compiled.instance);
}

}  // namespace quorvel
