// Values between Lua, program lists and JSON.
//
// Pushers leave exactly one new value (a new table) on top of the stack;
// lua_to_jsvalue consumes exactly the one value on top, also when it fails.
// Texts cross as bytes with their full length, NULs included.
//
// JSON values are those of core/json_value.h (members keep their order and
// their duplicates; strings are bytes). Tables and JSON values nested deeper
// than kMaxJsonDepth levels, and tables that contain themselves, are refused
// with a UserError instead of exhausting the stack.
//
// All of this runs on the thread that holds the state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text.h"
#include "base/json_value.h"

struct lua_State;

namespace quorvel {

class ScriptFunctionRegistry;

inline constexpr int kMaxJsonDepth = 100;

// t[key] = value for each pair in order; a later key replaces an earlier one.
void push_string_pairs_table(lua_State* L, const std::vector<std::pair<std::string, std::string>>& pairs);
// t[1] .. t[n] = the texts in order.
void push_string_list_table(lua_State* L, const std::vector<std::string>& texts);
// t[first] = second (Lua integers); a later first replaces an earlier one.
void push_integer_pairs_table(lua_State* L, const std::vector<std::pair<std::int64_t, std::int64_t>>& pairs);

// null -> nil, booleans, numbers (as doubles), strings, arrays as tables
// keyed 1..n (a null element leaves its slot empty), objects as tables keyed
// by member name (a later member replaces, a later null removes). Deeper
// than kMaxJsonDepth: UserError "push_json_value: JSON value nested deeper
// than 100 levels", with the stack as it was.
void push_json_value(lua_State* L, const JsonValue& value);

// The JSON value of the value on top of the stack, which is popped (also on
// failure). A table whose t[1] is not nil, or that is empty, is an array
// (t[1] .. up to the first nil); any other table is an object over all its
// entries in the table's own order, number keys named as Lua writes them
// ("2", "1.5"). Failures are UserErrors: "Unhandled type for lua_to_jsvalue:
// TFUNCTION" (TNONE, TLIGHTUSERDATA, TFUNCTION, TUSERDATA, TTHREAD, and an
// object key that is neither string nor number), "lua_to_jsvalue: table
// nested deeper than 100 levels", "lua_to_jsvalue: table contains itself".
// A Lua error raised by a metamethod while a table is read passes on
// unchanged.
JsonValue lua_to_jsvalue(lua_State* L);
// The table on top stays where it is.
JsonValue lua_table_to_jsobject(lua_State* L);
JsonValue lua_table_to_jsarray(lua_State* L);

// Script functions (common set). json_to_table and table_to_json are raw
// functions; their calls are timed in the Lua log under their names.
int json_to_table(lua_State* L);
int table_to_json(lua_State* L);
// A printed list of (text, text) pairs as Lua source returning a parameter
// table whose keys and values are exactly the bytes read (each a Lua string
// literal: \" and \\ escaped, every byte outside 32-126 as \ddd);
// unreadable input prints "parse_table_string error: <shown input>" and gives
// the empty text.
std::string parse_table_string(const std::string& text);

// Adds json_to_table, table_to_json and parse_table_string to the common set.
void addJsonScriptFunctions(ScriptFunctionRegistry& registry);

}  // namespace quorvel
