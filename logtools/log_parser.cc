#include "logtools/log_parser.h"

#include <exception>
#include <memory>
#include <string>

#include "base/console_line.h"
#include "base/exceptions.h"
#include "persistence/db_query.h"
#include "gamedata/cache_file.h"
#include "logtools/log_parser_functions.h"
#include "scripting/lua_api.h"
#include "scripting/lua_json.h"
#include "scripting/lua_setup.h"

namespace quorvel {

namespace {

// Reading the script's result may run its metamethods or a __gc on
// allocation, and a Lua error outside a protected call would end the
// process; so the conversion runs as a protected body, with the result as
// its argument. Our own failures pass through it.
std::string convertResult(lua_State* L) {
  JsonValue value;
  const int status = lua::lua_pcallBody(L, 1, 0, 0, [&](lua_State* state) {
    value = lua_to_jsvalue(state);
    return 0;
  });
  if (status != 0) throw UserError("Converting the parsed log failed: " + luaErrorText(L, -1));
  return writeStrictJson(value);
}

}  // namespace

ParsedLog parse_log_with_script(Database& db, const std::string& script_path) {
  const std::string script = readWholeDataFile(script_path);
  LogParserCells cells;
  ParsedLog result;
  {
    LuaInstance instance(lua::luaL_newstate());
    lua_State* L = instance.state();
    lua::luaL_openlibs(L);
    registerLogParserFunctions(L, db, cells);
    install_error_handler(L);  // the same boundary as the request scripts
    if (lua::luaL_loadstring(L, script) != 0) {
      // A script that does not compile never ran; its message stands where
      // the chunk would have been.
      printLuaError(L, "luaload");
    } else if (lua::lua_pcall(L, 0, lua::LUA_MULTRET, 1) != 0) {
      printLuaError(L, "lua");
      printRecordedTraceback(L, "traceback");
    } else if (lua::lua_gettop(L) < 2) {
      // Only the error handler is left: it is no result of the script's.
      throw UserError("Converting the parsed log failed: the main chunk returned no value");
    } else {
      result.json = convertResult(L);
      printLine("json length: " + std::to_string(result.json.size()));
    }
  }  // the state is closed here, on every way out
  result.log_info = cells.log_info;
  return result;
}

}  // namespace quorvel
