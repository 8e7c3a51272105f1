// Protected script functions and the readers of their arguments.
//
// A raw script function reads its own arguments (argument 1 at index 1),
// pushes its results and returns their number. Wrapped with
// wrap_raw_lua_function, any exception it raises is printed on standard
// output as "lua error in <name>: <shown failure>" and reaches the script as
// a Lua error whose value is exactly the shown failure (UserError shows as
// "user error (message)", InternalError as "InternalError \"message\"").
// Typed functions (lua_import.h) get the same protection without the line.
//
// All of this runs on the thread that runs the script and holds its state.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "scripting/lua_import.h"

struct lua_State;

namespace quorvel {

using lua::RawLuaFunction;

// Pushes one callable value that runs `fn` under protection; `name` is used
// only in the failure line. Also used to hand callback functions to scripts.
void wrap_raw_lua_function(lua_State* L, RawLuaFunction fn, const std::string& name);

// wrap_raw_lua_function, then pops the value into the global `name`.
void register_raw_lua_function(lua_State* L, const std::string& name, RawLuaFunction fn);

// Reads the parameter table at the absolute stack position `index`:
// { { key = "a", value = "1" }, ... } up to the first missing index, as the
// pairs in entry order (keys may repeat). Keys and values must be Lua strings
// and keep all their bytes. Fails with UserError: "Wrong types for params
// table", "Table keys/values are not strings: (TSTRING,TNUMBER)", "key or
// value missing from param table". Leaves the stack as it found it.
Params read_params_table(lua_State* L, int index);

// The argument conventions of raw functions that take texts and an optional
// parameter table (submit_page, make_href, ...). Each fails with UserError.
//
// The first `count` arguments as texts (a number reads as its text form):
// "Not enough parameters to <function>" when fewer were passed, "Wrong
// parameters to <function>" when one is not a text.
std::vector<std::string> readRequiredTextArgs(lua_State* L, const std::string& function, int count);
// The optional parameter table at position k: absent when fewer than k
// arguments were passed or nil is there; "<function> parameter <k> is not a
// table" for any other non-table value.
std::optional<Params> readOptionalParamsTable(lua_State* L, const std::string& function, int k);

}  // namespace quorvel
