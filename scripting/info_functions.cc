/*
 * Supplies scripts with links, ids, status and versions, and enters the functions for them in a
 * registry. Raw functions work on the Lua stack themselves and return their number of results;
 * typed ones are std::function objects, made from the context and bound by
 * registerImportedFunction. Some raw functions are also wrapped so that each run is timed. Invalid
 * urls, a missing interval name and a failed timed call end in UserError rather than in a result.
 */
#include "scripting/info_functions.h"

#include "base/exceptions.h"
#include "client/game_api.h"
#include "client/player_lookup.h"
#include "base/printed_value.h"
#include "client/records.h"
#include "http/uri.h"
#include "base/text.h"
#include "gamedata/version_check.h"
#include "client/text_logs.h"
#include "scripting/lua_api.h"
#include "scripting/lua_cache.h"
#include "scripting/lua_import.h"
#include "scripting/lua_json.h"
#include "scripting/lua_setup.h"
#include "scripting/run_levels.h"
#include "scripting/script_functions.h"
#include "scripting/submit_page.h"

namespace quorvel {

namespace {

const std::vector<std::string> kItemApiLevels = {"automate", "intercept", "printer", "process"};

// A link keeps a "#" of a value as written, so what follows it is the link's
// fragment, as make_href has always made it; only requests encode it. The query
// encoding writes every "%" of its input as "%25", so each "%23" it gives
// stands for a "#".
std::string linkFormEncode(const Params& params) {
  std::string out = scriptFormEncode(params);
  // The search resumes just past the "#" it wrote. The value "a#%23" is encoded as "a%23%2523" and
  // comes out as "a#%2523", so a "%23" already in the input stays escaped.
  for (std::size_t at = out.find("%23"); at != std::string::npos; at = out.find("%23", at + 1)) out.replace(at, 3, "#");
  return out;
}

}  // namespace

std::string make_href(const std::string& url, const std::optional<Params>& params) {
  std::optional<Uri> uri = Uri::parse(url);
  if (!uri) throw UserError("make_href error: unknown url " + showText(url));
  // The empty test comes first because front() needs a character. A url with a query is refused
  // even when no parameters are given.
  if (uri->path().empty() || uri->path().front() != '/' || !uri->query().empty()) {
    throw UserError("make_href error: unknown url " + show(*uri));
  }
  if (!params) return show(*uri);
  // Only the path is carried over; a scheme, host or fragment of the url is dropped. "/inv.php"
  // with which=1 gives "/inv.php?which=1". Brackets are escaped before the second parse because
  // URI syntax does not allow them raw there.
  const std::string text = escapeBrackets(uri->path() + "?" + linkFormEncode(*params));
  std::optional<Uri> link = Uri::parse(text);
  if (!link) throw UserError("make_href error: uri " + showText(text) + " not recognized.");
  return show(*link);
}

std::string get_player_id(const RefType& ref, const std::string& name) {
  return getPlayerId(name, ref).value_or("-1");
}

int make_href_func(lua_State* L) {
  const std::string url = readRequiredTextArgs(L, "make_href", 1).at(0);
  const std::optional<Params> params = readOptionalParamsTable(L, "make_href", 2);
  lua::lua_pushbytes(L, make_href(url, params));
  return 1;
}

// A missing or non-numeric argument gives no result, while a numeric string such as "42" passes.
// The script receives a function to call for the data, not the data itself.
int get_api_itemid_info(lua_State* L, const RefType& ref) {
  if (lua::lua_gettop(L) < 1 || !lua::lua_isnumber(L, 1)) return 0;
  auto reply = getApiItemidInfo(static_cast<std::int64_t>(lua::lua_tointeger(L, 1)), ref);
  wrap_raw_lua_function(
      L,
      [reply](lua_State* S) {
        // The result goes to S, the state making this later call, which may be another coroutine
        // than the L of the lookup.
        push_json_value(S, reply());
        return 1;
      },
      "get_api_itemid_info_callback");
  return 1;
}

int get_status_info(lua_State* L, const RefType& ref) {
  push_json_value(L, getCharStatusObj(ref));
  return 1;
}

int get_inventory_counts(lua_State* L, const RefType& ref) {
  push_integer_pairs_table(L, getInventoryCounts(ref));
  return 1;
}

int block_lua_scripting(lua_State*, const RefType& ref) {
  ref.global().lua_scripting_blocked.set(true);
  return 0;
}

int quorvel_log_time_interval(lua_State* L, const RefType& ref) {
  if (lua::lua_gettop(L) < 1 || !lua::lua_isstring(L, 1)) {
    throw UserError("quorvel_log_time_interval: the interval name must be a string");
  }
  // Copied before the removal, which moves the function down to slot 1. Numbers pass the test
  // above too, so 5 is logged as "lua:5".
  const std::string name = lua::lua_tobytes(L, 1);
  lua::lua_remove(L, 1);
  // Nothing to call: the protected call reports calling nil, as for any
  // other value that is not a function.
  if (lua::lua_gettop(L) == 0) lua::lua_pushnil(L);
  // A Lua error comes back as a status, so log_time_interval gets a normal return and the
  // UserError is raised only after the interval has ended.
  const int status =
      log_time_interval(ref, "lua:" + name, [L] { return lua::lua_pcall(L, 0, lua::LUA_MULTRET, 0); });
  if (status != 0) throw UserError(luaErrorText(L, -1));
  return lua::lua_gettop(L);
}

int get_shutdown_secret_key(lua_State* L, const RefType& ref) {
  lua::lua_pushbytes(L, ref.global().shutdown_secret_key);
  return 1;
}

void addInfoScriptFunctions(ScriptFunctionRegistry& registry) {
  auto typed = [](auto make_fn) {
    return [make_fn](lua_State* L, const std::string& name, const RefType& ref) {
      lua::registerImportedFunction(L, name, make_fn(ref));
    };
  };
  // Wraps a raw function so that its run is timed under the label; its result count passes through
  // as the return value.
  auto timed = [](const char* label, int (*fn)(lua_State*, const RefType&)) {
    return [label, fn](lua_State* L, const RefType& ref) {
      return log_timed_action(ref, label, [&] { return fn(L, ref); });
    };
  };

  registry.addRaw("make_href", {}, [](lua_State* L, const RefType&) { return make_href_func(L); });
  registry.addRaw("get_inventory_counts", {}, timed("get_inventory_counts", &get_inventory_counts));
  registry.addRaw("get_status_info", {}, timed("get_status_info", &get_status_info));
  registry.add("get_current_quorvel_version", {},
               typed([](const RefType&) { return std::function<std::string()>(&get_current_version); }));
  registry.add("get_latest_quorvel_version", {},
               typed([](const RefType&) { return std::function<std::string()>(&fetch_latest_version); }));
  registry.addRaw("get_shutdown_secret_key", {}, timed("get_shutdown_secret_key", &get_shutdown_secret_key));
  registry.addRaw("quorvel_log_time_interval", {}, &quorvel_log_time_interval);
  // The context is captured by value because the closure outlives this call. Both answers are
  // strings, hence true in a Lua condition, so scripts have to compare the text.
  registry.add("can_read_state", {}, typed([](const RefType& ref) {
                 return std::function<std::string()>([ref] { return canReadState(ref) ? "yes" : "no"; });
               }));
  registry.addRaw("block_lua_scripting", {}, &block_lua_scripting);
  registry.add("get_raw_charpane_text", {}, typed([](const RefType& ref) {
                 return std::function<std::string()>([ref] { return getCharpaneText(servedRequestContext(ref)); });
               }));
  registry.addRaw("get_api_itemid_info", kItemApiLevels, timed("get_api_itemid_info", &get_api_itemid_info));
  registry.add("get_character_name", {"whenever"}, typed([](const RefType& ref) {
                 return std::function<std::string()>([ref] { return getApiInfo(servedRequestContext(ref)).name(); });
               }));
  registry.add("get_player_id", {"whenever"}, typed([](const RefType& ref) {
                 return std::function<std::string(std::string)>(
                     [ref](std::string name) { return get_player_id(servedRequestContext(ref), name); });
               }));
}

}  // namespace quorvel
