// The only translation unit that includes the Lua headers. Their macros share
// names with our operations, so each one is captured as a function or value
// and undefined before our header is read.
#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <exception>
#include <lua5.1/lua.hpp>
#include <type_traits>
#include <typeinfo>

namespace {

// Values and macros of lua.h that we need under their own names.
constexpr int kMultRet = LUA_MULTRET;
// This index and kGlobalsIndex are also used by the functions below; the other captured values
// serve only the compile-time comparisons.
constexpr int kRegistryIndex = LUA_REGISTRYINDEX;
constexpr int kEnvironIndex = LUA_ENVIRONINDEX;
constexpr int kGlobalsIndex = LUA_GLOBALSINDEX;
constexpr int kYield = LUA_YIELD;
constexpr int kErrRun = LUA_ERRRUN;
constexpr int kErrSyntax = LUA_ERRSYNTAX;
constexpr int kErrMem = LUA_ERRMEM;
constexpr int kErrErr = LUA_ERRERR;

}  // namespace

#undef LUA_MULTRET
#undef LUA_REGISTRYINDEX
#undef LUA_ENVIRONINDEX
#undef LUA_GLOBALSINDEX
#undef LUA_YIELD
#undef LUA_ERRRUN
#undef LUA_ERRSYNTAX
#undef LUA_ERRMEM
#undef LUA_ERRERR
#undef lua_upvalueindex
#undef lua_pop
#undef lua_newtable
#undef lua_register
#undef lua_pushcfunction
#undef lua_strlen
#undef lua_isfunction
#undef lua_istable
#undef lua_islightuserdata
#undef lua_isnil
#undef lua_isboolean
#undef lua_isthread
#undef lua_isnone
#undef lua_isnoneornil
#undef lua_pushliteral
#undef lua_setglobal
#undef lua_getglobal
#undef lua_tostring
#undef luaL_getmetatable

#include "scripting/lua_api.h"

namespace quorvel::lua {

// With the macros undefined, the left-hand names are the constants written out in our header. A
// Lua header with other numbers then stops the build instead of sending wrong indexes or status
// codes to Lua.
static_assert(LUA_MULTRET == kMultRet);
static_assert(LUA_REGISTRYINDEX == kRegistryIndex);
static_assert(LUA_ENVIRONINDEX == kEnvironIndex);
static_assert(LUA_GLOBALSINDEX == kGlobalsIndex);
static_assert(LUA_YIELD == kYield && LUA_ERRRUN == kErrRun && LUA_ERRSYNTAX == kErrSyntax && LUA_ERRMEM == kErrMem &&
              LUA_ERRERR == kErrErr);
// The aliases have to be the very same types, since values and function pointers are handed to Lua
// without a cast.
static_assert(std::is_same_v<LuaInteger, ::lua_Integer>);
static_assert(std::is_same_v<LuaNumber, ::lua_Number>);
static_assert(std::is_same_v<CFunction, ::lua_CFunction>);

namespace {

// What the program keeps for one state, as the allocator's user data.
struct StateOwner {
  std::unique_ptr<StateData> data;
};

// Lua's own allocator (that of lauxlib's luaL_newstate); the user data is
// only carried, never read here.
extern "C" void* ownedAlloc(void* /*ud*/, void* ptr, std::size_t /*osize*/, std::size_t nsize) {
  // Lua asks for a block to be freed by passing a new size of zero. Every other request goes to
  // realloc, which acts as malloc for a null pointer and leaves the old block intact when it
  // fails.
  if (nsize == 0) {
    std::free(ptr);
    return nullptr;
  }
  return std::realloc(ptr, nsize);
}

// The panic function of lauxlib's luaL_newstate.
extern "C" int panicMessage(lua_State* L) {
  // The type is tested first because lua_tolstring gives null for most other types and would
  // convert a number in place, which can allocate. Once this function returns, Lua ends the
  // process.
  const char* message = ::lua_type(L, -1) == LUA_TSTRING ? ::lua_tolstring(L, -1, nullptr) : "?";
  std::fprintf(stderr, "PANIC: unprotected error in call to Lua API (%s)\n", message);
  return 0;
}

// The allocator's address serves as the mark of a state made here. Without that comparison the
// cast could be applied to the user data of some other allocator.
StateOwner* ownerOf(lua_State* L) {
  void* ud = nullptr;
  return ::lua_getallocf(L, &ud) == &ownedAlloc ? static_cast<StateOwner*>(ud) : nullptr;
}

}  // namespace

lua_State* luaL_newstate() {
  // The owner has to exist before the state, which takes it as allocator user data. The nothrow
  // form makes a failed allocation a null result, and if the state then fails, the owner is
  // deleted here because nothing else refers to it.
  auto* owner = new (std::nothrow) StateOwner;
  if (owner == nullptr) return nullptr;
  lua_State* L = ::lua_newstate(&ownedAlloc, owner);
  if (L == nullptr) {
    delete owner;
    return nullptr;
  }
  ::lua_atpanic(L, &panicMessage);
  return L;
}
void luaL_openlibs(lua_State* L) { ::luaL_openlibs(L); }
void lua_close(lua_State* L) {
  // Fetched first, since the state cannot be asked for its allocator once it is closed. For a
  // state not made here this is null, and the delete does nothing.
  StateOwner* owner = ownerOf(L);
  ::lua_close(L);
  delete owner;  // the allocator never reads it, so it may go last
}

std::unique_ptr<StateData>* lua_stateData(lua_State* L) {
  StateOwner* owner = ownerOf(L);
  return owner != nullptr ? &owner->data : nullptr;
}

int luaL_loadstring(lua_State* L, const std::string& chunk) { return ::luaL_loadstring(L, chunk.c_str()); }
int luaL_loadbuffer(lua_State* L, std::string_view chunk, const std::string& chunkname) {
  return ::luaL_loadbuffer(L, chunk.data(), chunk.size(), chunkname.c_str());
}
int lua_pcall(lua_State* L, int nargs, int nresults, int errfunc) { return ::lua_pcall(L, nargs, nresults, errfunc); }
void lua_call(lua_State* L, int nargs, int nresults) { ::lua_call(L, nargs, nresults); }
int lua_cpcall(lua_State* L, CFunction f, void* ud) { return ::lua_cpcall(L, f, ud); }
namespace {

// The registry key of the C function behind lua_pcallBody.
char kBodyTrampolineKey;

// One lua_pcallBody in progress. Records nest as protected bodies do; each
// thread keeps its own chain, innermost first.
struct BodyCall {
  // Not owned: the body belongs to the caller of lua_pcallBody and outlives this record, which is
  // a local of that call.
  const ProtectedBody* body;
  bool entered = false;
  // Set by bodyTrampoline when the body throws an exception of ours, and rethrown by lua_pcallBody
  // after Lua's protected call has returned.
  std::exception_ptr failure;
};

thread_local BodyCall* innermostBody = nullptr;

// Makes a record the innermost one and restores the previous one on every way out of the scope.
// When body A starts body B, B is innermost until it ends; then A is again, still marked as
// entered, so the trampoline cannot start it a second time.
class ActiveBody {
 public:
  explicit ActiveBody(BodyCall& call) : outer_(innermostBody) { innermostBody = &call; }
  ~ActiveBody() { innermostBody = outer_; }
  ActiveBody(const ActiveBody&) = delete;
  ActiveBody& operator=(const ActiveBody&) = delete;

 private:
  BodyCall* outer_;
};

// The state's debug hook, off for as long as this lives.
class SuspendedHook {
 public:
  // Hook, mask and count are all read before the hook is cleared, because the destructor needs the
  // three of them to set it again.
  explicit SuspendedHook(lua_State* L)
      : L_(L), hook_(::lua_gethook(L)), mask_(::lua_gethookmask(L)), count_(::lua_gethookcount(L)) {
    if (hook_ != nullptr) ::lua_sethook(L_, nullptr, 0, 0);
  }
  ~SuspendedHook() {
    if (hook_ != nullptr) ::lua_sethook(L_, hook_, mask_, count_);
  }
  SuspendedHook(const SuspendedHook&) = delete;
  SuspendedHook& operator=(const SuspendedHook&) = delete;

 private:
  lua_State* L_;
  lua_Hook hook_;
  int mask_;
  int count_;
};

// Lua's protected call turns any C++ exception into a status without a
// value, so ours are carried past it by hand; Lua's own pass on. Only the
// call that lua_pcallBody itself makes gets through: its record is on top
// of the stack and is this thread's innermost one, not yet entered.
extern "C" int bodyTrampoline(lua_State* L) {
  BodyCall* call = innermostBody;
  // The order matters: the record is read only once it is known to exist. The stack value is
  // merely compared by address and never followed, so a foreign pointer is refused without being
  // touched.
  if (call == nullptr || call->entered || ::lua_type(L, -1) != LUA_TLIGHTUSERDATA ||
      ::lua_touserdata(L, -1) != call) {
    return ::luaL_error(L, "the program's protected body is not a script function");
  }
  // Marked before the body runs, so a call of the trampoline from inside the body is refused.
  // Removing the record then leaves the body exactly its own arguments, from index 1 up.
  call->entered = true;
  ::lua_settop(L, -2);
  try {
    return (*call->body)(L);
  } catch (...) {
    // Lua's own errors have to reach the surrounding lua_pcall, which turns them into a status and
    // an error value. Any other exception is stored, and the return of 0 lets that call finish as
    // a success; the stored failure is what tells the two apart.
    if (currentExceptionIsLuaError()) throw;
    call->failure = std::current_exception();
    return 0;
  }
}

// Making the closure and growing the registry can both raise a memory error, so this runs only
// through lua_cpcall.
extern "C" int installBodyTrampoline(lua_State* L) {
  ::lua_pushlightuserdata(L, &kBodyTrampolineKey);
  ::lua_pushcclosure(L, &bodyTrampoline, 0);
  ::lua_rawset(L, kRegistryIndex);
  return 0;
}

// Replaces the `nargs` values below the error value on top by it.
int dropArgumentsUnder(lua_State* L, int nargs, int status) {
  ::lua_insert(L, -(nargs + 1));
  ::lua_settop(L, -nargs - 1);
  // With two arguments the stack a, b, err has become err, a, b by the insert at -3, and
  // settop(-3) has left err alone, just as a failed lua_pcall would.
  return status;
}

}  // namespace

// Fetches the trampoline, installing it first if the registry does not hold it, and moves it below
// the arguments. The call record goes on top as one more argument, so for arguments a and b Lua is
// given trampoline, a, b, record.
int lua_pcallBody(lua_State* L, int nargs, int nresults, int errfunc, const ProtectedBody& body) {
  ::lua_pushlightuserdata(L, &kBodyTrampolineKey);
  ::lua_rawget(L, kRegistryIndex);
  // A script may have put anything there, even another C function.
  if (::lua_tocfunction(L, -1) != &bodyTrampoline) {
    ::lua_settop(L, -2);
    const int status = ::lua_cpcall(L, &installBodyTrampoline, nullptr);
    if (status != 0) return dropArgumentsUnder(L, nargs, status);
    ::lua_pushlightuserdata(L, &kBodyTrampolineKey);
    ::lua_rawget(L, kRegistryIndex);
  }
  ::lua_insert(L, -(nargs + 1));
  BodyCall call{&body, false, nullptr};
  ::lua_pushlightuserdata(L, &call);
  // The height below the trampoline. With three older values and two arguments the top is 7 here,
  // and 7 - 2 - 2 gives 3.
  const int base = ::lua_gettop(L) - nargs - 2;
  int status = 0;
  {
    // Both guards end with this block, so the hook and the outer record are back before anything
    // is rethrown below.
    const SuspendedHook no_hook(L);
    const ActiveBody active(call);
    status = ::lua_pcall(L, nargs + 1, nresults, errfunc);
  }
  // The status is 0 in this case, and lua_pcall may have pushed nils to make up nresults. Cutting
  // back to base removes them, so the exception leaves the stack without arguments or results.
  if (call.failure) {
    ::lua_settop(L, base);
    std::rethrow_exception(call.failure);
  }
  return status;
}

void lua_error(lua_State* L) {
  ::lua_error(L);
  // Lua declares its function as returning int although it always throws; this keeps the
  // [[noreturn]] promise of our declaration.
  __builtin_unreachable();
}
void luaL_argerror(lua_State* L, int narg, const std::string& message) {
  ::luaL_argerror(L, narg, message.c_str());
  __builtin_unreachable();
}

int lua_gettop(lua_State* L) { return ::lua_gettop(L); }
void lua_settop(lua_State* L, int index) { ::lua_settop(L, index); }
void lua_pop(lua_State* L, int n) { ::lua_settop(L, -n - 1); }
void lua_remove(lua_State* L, int index) { ::lua_remove(L, index); }
void lua_insert(lua_State* L, int index) { ::lua_insert(L, index); }
void lua_replace(lua_State* L, int index) { ::lua_replace(L, index); }
void lua_pushvalue(lua_State* L, int index) { ::lua_pushvalue(L, index); }
bool lua_checkstack(lua_State* L, int extra) { return ::lua_checkstack(L, extra) != 0; }

void lua_newtable(lua_State* L) { ::lua_createtable(L, 0, 0); }
void lua_createtable(lua_State* L, int narr, int nrec) { ::lua_createtable(L, narr, nrec); }
void lua_settable(lua_State* L, int index) { ::lua_settable(L, index); }
void lua_gettable(lua_State* L, int index) { ::lua_gettable(L, index); }
void lua_getfield(lua_State* L, int index, const std::string& name) { ::lua_getfield(L, index, name.c_str()); }
void lua_setfield(lua_State* L, int index, const std::string& name) { ::lua_setfield(L, index, name.c_str()); }
// Goes through lua_getfield, so an __index on the globals table can run script code here, unlike
// in lua_rawgetglobal.
void lua_getglobal(lua_State* L, const std::string& name) { ::lua_getfield(L, kGlobalsIndex, name.c_str()); }
void lua_setglobal(lua_State* L, const std::string& name) { ::lua_setfield(L, kGlobalsIndex, name.c_str()); }
void lua_rawgetglobal(lua_State* L, const std::string& name) {
  ::lua_pushlstring(L, name.data(), name.size());
  ::lua_rawget(L, kGlobalsIndex);
}
// The value is on top at entry. The name is pushed and then moved below it, because lua_rawset
// expects the key under the value; it pops both.
void lua_rawsetglobal(lua_State* L, const std::string& name) {
  ::lua_pushlstring(L, name.data(), name.size());
  ::lua_insert(L, -2);
  ::lua_rawset(L, kGlobalsIndex);
}
void lua_rawget(lua_State* L, int index) { ::lua_rawget(L, index); }
void lua_rawset(lua_State* L, int index) { ::lua_rawset(L, index); }
void lua_rawgeti(lua_State* L, int index, int n) { ::lua_rawgeti(L, index, n); }
void lua_rawseti(lua_State* L, int index, int n) { ::lua_rawseti(L, index, n); }
bool lua_next(lua_State* L, int index) { return ::lua_next(L, index) != 0; }
std::size_t lua_objlen(lua_State* L, int index) { return ::lua_objlen(L, index); }
bool lua_getmetatable(lua_State* L, int index) { return ::lua_getmetatable(L, index) != 0; }
void lua_setmetatable(lua_State* L, int index) { ::lua_setmetatable(L, index); }
int luaL_newmetatable(lua_State* L, const std::string& name) { return ::luaL_newmetatable(L, name.c_str()); }
void luaL_getmetatable(lua_State* L, const std::string& name) { ::lua_getfield(L, kRegistryIndex, name.c_str()); }

void lua_pushnil(lua_State* L) { ::lua_pushnil(L); }
void lua_pushinteger(lua_State* L, LuaInteger n) { ::lua_pushinteger(L, n); }
void lua_pushnumber(lua_State* L, LuaNumber n) { ::lua_pushnumber(L, n); }
void lua_pushboolean(lua_State* L, bool b) { ::lua_pushboolean(L, b ? 1 : 0); }
void lua_pushbytes(lua_State* L, std::string_view bytes) { ::lua_pushlstring(L, bytes.data(), bytes.size()); }
void lua_pushcfunction(lua_State* L, CFunction f) { ::lua_pushcclosure(L, f, 0); }
void lua_pushcclosure(lua_State* L, CFunction f, int nupvalues) { ::lua_pushcclosure(L, f, nupvalues); }
void lua_pushlightuserdata(lua_State* L, void* p) { ::lua_pushlightuserdata(L, p); }
void* lua_newuserdata(lua_State* L, std::size_t size) { return ::lua_newuserdata(L, size); }
bool lua_pushthread(lua_State* L) { return ::lua_pushthread(L) != 0; }

int lua_typecode(lua_State* L, int index) { return ::lua_type(L, index); }
std::string lua_typenameOfCode(lua_State* L, int code) { return ::lua_typename(L, code); }

std::string lua_tostring(lua_State* L, int index) {
  // Only strings and numbers have a string form; reading anything else
  // through lua_tolstring would follow a null address.
  if (::lua_isstring(L, index) == 0) return std::string();
  // Built without a length, so the text ends at the first NUL: the bytes "a", NUL, "b" give "a"
  // here but all three in lua_tobytes.
  const char* s = ::lua_tolstring(L, index, nullptr);
  return s != nullptr ? std::string(s) : std::string();
}

// A number in the slot becomes a string for good, so this must not be used on a key during a
// lua_next traversal, which would lose its place.
std::string lua_tobytes(lua_State* L, int index) {
  if (::lua_isstring(L, index) == 0) return std::string();
  std::size_t len = 0;
  const char* s = ::lua_tolstring(L, index, &len);
  return s != nullptr ? std::string(s, len) : std::string();
}

std::string_view lua_stringBytes(lua_State* L, int index) {
  // An exact type test, since lua_isstring would also accept numbers, and those have no bytes to
  // view without a conversion.
  if (::lua_type(L, index) != LUA_TSTRING) return {};
  std::size_t len = 0;
  const char* s = ::lua_tolstring(L, index, &len);
  return std::string_view(s, len);
}

bool lua_toboolean(lua_State* L, int index) { return ::lua_toboolean(L, index) != 0; }
LuaNumber lua_tonumber(lua_State* L, int index) { return ::lua_tonumber(L, index); }
LuaInteger lua_tointeger(lua_State* L, int index) { return ::lua_tointeger(L, index); }
void* lua_touserdata(lua_State* L, int index) { return ::lua_touserdata(L, index); }
CFunction lua_tocfunction(lua_State* L, int index) { return ::lua_tocfunction(L, index); }
lua_State* lua_tothread(lua_State* L, int index) { return ::lua_tothread(L, index); }
const void* lua_topointer(lua_State* L, int index) { return ::lua_topointer(L, index); }

bool lua_isstring(lua_State* L, int index) { return ::lua_isstring(L, index) != 0; }
bool lua_isnumber(lua_State* L, int index) { return ::lua_isnumber(L, index) != 0; }
bool lua_isuserdata(lua_State* L, int index) { return ::lua_isuserdata(L, index) != 0; }
bool lua_iscfunction(lua_State* L, int index) { return ::lua_iscfunction(L, index) != 0; }
bool lua_rawequal(lua_State* L, int index1, int index2) { return ::lua_rawequal(L, index1, index2) != 0; }

void* luaL_testudata(lua_State* L, int index, const std::string& name) {
  if (::lua_type(L, index) != LUA_TUSERDATA) return nullptr;
  void* p = ::lua_touserdata(L, index);
  // Nothing has been pushed up to here, so a negative index still means the caller's value, and
  // this return leaves the stack as it was.
  if (::lua_getmetatable(L, index) == 0) return nullptr;
  ::lua_getfield(L, kRegistryIndex, name.c_str());
  // Compares the registry's entry at -1 with the value's own metatable at -2, raw, so no __eq
  // runs. An unregistered name gives nil, which equals no table.
  const bool same = ::lua_rawequal(L, -1, -2) != 0;
  ::lua_settop(L, -3);
  return same ? p : nullptr;
}

int lua_gcCode(lua_State* L, int what, int data) { return ::lua_gc(L, what, data); }

bool currentExceptionIsLuaError() {
  // The C++ build throws a `struct lua_longjmp*`, a type private to ldo.c,
  // so it can only be recognised by its name.
  const std::type_info* t = abi::__cxa_current_exception_type();
  if (t == nullptr) return false;
  // This is the mangled name: P for pointer, then 11, the length of "lua_longjmp". GCC may put a
  // "*" in front of a type name, which is not part of it and is skipped.
  const char* name = t->name();
  if (*name == '*') ++name;
  return std::strcmp(name, "P11lua_longjmp") == 0;
}

}  // namespace quorvel::lua
