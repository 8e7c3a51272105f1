// The one place where the program calls the Lua 5.1 C interface.
//
// Every other unit talks to Lua through these operations and never includes
// the Lua headers itself (they define macros with the same names as the
// operations here). Each operation bears the name of the Lua function or
// macro it stands for and behaves like it; the only differences are the
// types: indexes and counts are `int`, truth values are `bool`, texts are
// byte strings (std::string), read and written with their full length unless
// a comment says otherwise.
//
// The state handle is the plain lua_State pointer; nothing here owns or
// closes it (LuaInstance does). A state is used by one thread at a time;
// nothing here locks.
//
// Lua errors. We link the C++ build of Lua 5.1: lua_error, luaL_error and
// luaL_argerror throw a C++ exception (not derived from std::exception) that
// unwinds our frames, running their destructors, up to the nearest protected
// call. Code that Lua calls must never swallow it: catch std::exception by
// type, and let anything else pass on (see currentExceptionIsLuaError).
// Operations that may run Lua code (metamethods, __gc, the parser) may throw
// such an error; outside a protected call Lua's panic function ends the
// process, so the program runs scripts only through lua_pcall.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

struct lua_State;

namespace quorvel::lua {

// A function of the Lua C function shape: state in, number of results out.
using CFunction = int (*)(lua_State*);

using LuaInteger = std::ptrdiff_t;  // lua_Integer of this build
using LuaNumber = double;           // lua_Number

inline constexpr int LUA_MULTRET = -1;
inline constexpr int LUA_REGISTRYINDEX = -10000;
inline constexpr int LUA_ENVIRONINDEX = -10001;
inline constexpr int LUA_GLOBALSINDEX = -10002;
constexpr int lua_upvalueindex(int i) { return LUA_GLOBALSINDEX - i; }

// Status codes of loading and protected calls (0 is success).
inline constexpr int LUA_YIELD = 1;
inline constexpr int LUA_ERRRUN = 2;
inline constexpr int LUA_ERRSYNTAX = 3;
inline constexpr int LUA_ERRMEM = 4;
inline constexpr int LUA_ERRERR = 5;

// ------------------------------------------------------------ state

// A new state with the allocator of Lua's own luaL_newstate and its panic
// function, and a slot for program data (below); null when it cannot be
// allocated.
lua_State* luaL_newstate();
void luaL_openlibs(lua_State* L);
// Runs the pending __gc metamethods, which may call back into the program,
// then destroys the state's program data.
void lua_close(lua_State* L);

// Program data kept with one state where no script can reach it. It is found
// through the state's allocator user data: no Lua code can change that, and
// every coroutine of the state shares it (the registry, by contrast, is open
// to any script through debug.getregistry). lua_close destroys the data
// after Lua has run every pending __gc.
class StateData {
 public:
  virtual ~StateData() = default;
};
// The state's slot for that data (empty until the program fills it); null
// for a state that luaL_newstate here did not make. Raises nothing.
std::unique_ptr<StateData>* lua_stateData(lua_State* L);

// ------------------------------------------------------------ running

// The chunk is passed zero-terminated: Lua sees it up to its first NUL.
int luaL_loadstring(lua_State* L, const std::string& chunk);
// A chunk of any bytes (NULs included), named `chunkname` in messages.
int luaL_loadbuffer(lua_State* L, std::string_view chunk, const std::string& chunkname);
int lua_pcall(lua_State* L, int nargs, int nresults, int errfunc);
// Unprotected call: a Lua error inside it is raised in the caller (as a C++
// exception, see above). Only for code that Lua itself called.
void lua_call(lua_State* L, int nargs, int nresults);
int lua_cpcall(lua_State* L, CFunction f, void* ud);
// The program's own code under protection. Runs `body` as a C function
// under lua_pcall: the top `nargs` values are its arguments (at 1..nargs of
// its own frame), it returns the number of results it left on top, and
// `nresults` and `errfunc` (0, or an absolute index) mean what they mean to
// lua_pcall. Every Lua error raised while it runs (a metamethod of a table
// or of _G, a __gc run by an allocation, a memory error) ends it and comes
// back as the status, the error value on top in place of the arguments. A
// C++ exception of ours leaves the call once the arguments are gone. Nothing
// here allocates outside the protection: the C function is made once per
// state, inside lua_cpcall, and kept in the registry. Scripts can reach it
// there, so it runs a body only for the call record that the innermost
// lua_pcallBody of this thread made, once; any other call of it is a Lua
// error. A registry entry a script replaced is put back before use. Debug
// hooks of the state are off while the body runs (a hook could otherwise
// catch the trampoline's arguments), and back on afterwards.
using ProtectedBody = std::function<int(lua_State*)>;
int lua_pcallBody(lua_State* L, int nargs, int nresults, int errfunc, const ProtectedBody& body);
// Raises the value on top of the stack as a Lua error; never returns.
[[noreturn]] void lua_error(lua_State* L);
// Raises "bad argument #narg to '<name>' (message)"; never returns. The
// message is passed zero-terminated.
[[noreturn]] void luaL_argerror(lua_State* L, int narg, const std::string& message);

// ------------------------------------------------------------ stack

int lua_gettop(lua_State* L);
void lua_settop(lua_State* L, int index);
void lua_pop(lua_State* L, int n);  // lua_settop(L, -n-1)
void lua_remove(lua_State* L, int index);
void lua_insert(lua_State* L, int index);
void lua_replace(lua_State* L, int index);
void lua_pushvalue(lua_State* L, int index);
bool lua_checkstack(lua_State* L, int extra);

// ------------------------------------------------------------ tables

void lua_newtable(lua_State* L);  // no preallocated slots
void lua_createtable(lua_State* L, int narr, int nrec);
void lua_settable(lua_State* L, int index);
void lua_gettable(lua_State* L, int index);
// Names are passed zero-terminated.
void lua_getfield(lua_State* L, int index, const std::string& name);
void lua_setfield(lua_State* L, int index, const std::string& name);
void lua_getglobal(lua_State* L, const std::string& name);
void lua_setglobal(lua_State* L, const std::string& name);
// The global `name` read or written raw, past any metatable a script gave
// _G (our own globals are not the script's to refuse). The name is pushed as
// a string, which may run a collection step: call these before any script
// code ran in the state, or inside lua_pcallBody. rawsetglobal pops the value.
void lua_rawgetglobal(lua_State* L, const std::string& name);
void lua_rawsetglobal(lua_State* L, const std::string& name);
void lua_rawget(lua_State* L, int index);
void lua_rawset(lua_State* L, int index);
void lua_rawgeti(lua_State* L, int index, int n);
void lua_rawseti(lua_State* L, int index, int n);
// True when a key and a value were pushed; false at the end (key popped).
bool lua_next(lua_State* L, int index);
std::size_t lua_objlen(lua_State* L, int index);
bool lua_getmetatable(lua_State* L, int index);  // pushes nothing when false
void lua_setmetatable(lua_State* L, int index);  // pops the table
// 1 when the registry entry was made, 0 when it existed; pushes the table.
int luaL_newmetatable(lua_State* L, const std::string& name);
void luaL_getmetatable(lua_State* L, const std::string& name);

// ------------------------------------------------------------ pushing

void lua_pushnil(lua_State* L);
void lua_pushinteger(lua_State* L, LuaInteger n);
void lua_pushnumber(lua_State* L, LuaNumber n);
void lua_pushboolean(lua_State* L, bool b);
// The bytes and their count, unchanged (NULs stay).
void lua_pushbytes(lua_State* L, std::string_view bytes);
void lua_pushcfunction(lua_State* L, CFunction f);
void lua_pushcclosure(lua_State* L, CFunction f, int nupvalues);
void lua_pushlightuserdata(lua_State* L, void* p);
void* lua_newuserdata(lua_State* L, std::size_t size);
// Pushes the state's thread; true when it is the main thread.
bool lua_pushthread(lua_State* L);

// ------------------------------------------------------------ reading

// The raw Lua type code (-1 to 8) and its Lua name; typed forms are in
// lua_values.h (LTYPE).
int lua_typecode(lua_State* L, int index);
std::string lua_typenameOfCode(lua_State* L, int code);

// The string at the index up to its first NUL. A number is converted in the
// slot to its string form first. Any other value gives the empty text.
std::string lua_tostring(lua_State* L, int index);
// All bytes of the string at the index (NULs included); a number is
// converted in the slot first; any other value gives the empty string.
std::string lua_tobytes(lua_State* L, int index);
// The bytes of the string at the index, read in place (valid while that
// string is); empty for any other value, numbers included (nothing is
// converted, nothing is allocated).
std::string_view lua_stringBytes(lua_State* L, int index);
bool lua_toboolean(lua_State* L, int index);
LuaNumber lua_tonumber(lua_State* L, int index);    // 0 when not convertible
LuaInteger lua_tointeger(lua_State* L, int index);  // 0 when not convertible
void* lua_touserdata(lua_State* L, int index);      // null for other values
CFunction lua_tocfunction(lua_State* L, int index);
lua_State* lua_tothread(lua_State* L, int index);
const void* lua_topointer(lua_State* L, int index);

bool lua_isstring(lua_State* L, int index);  // strings and numbers
bool lua_isnumber(lua_State* L, int index);  // numbers and numeric strings
bool lua_isuserdata(lua_State* L, int index);
bool lua_iscfunction(lua_State* L, int index);
bool lua_rawequal(lua_State* L, int index1, int index2);

// The full userdata at the index when its metatable is the registry's
// metatable `name`; null otherwise. Raises nothing.
void* luaL_testudata(lua_State* L, int index, const std::string& name);

// ------------------------------------------------------------ misc

// lua_gc with the raw command code; GCCONTROL in lua_values.h.
int lua_gcCode(lua_State* L, int what, int data);

// Inside a catch handler: true when the exception being handled is a Lua
// error of the C++ build (which must be rethrown, never swallowed).
bool currentExceptionIsLuaError();

}  // namespace quorvel::lua
