#include "scripting/lua_import.h"

#include <memory>

#include "base/exceptions.h"

namespace quorvel::lua {

namespace {

// The block of an imported-function userdata holds one pointer to a heap
// handle; null before the handle is stored and after it is released. A call
// holds its own reference, so a script that runs "__gc" on a function that is
// still running does not pull it from under that call.
using Handle = std::shared_ptr<const RawLuaFunction>;

Handle** blockOf(lua_State* L, int index) {
  return static_cast<Handle**>(luaL_testudata(L, index, kImportedFunctionMetatable));
}

struct ArgErrorRequest {
  int index;
  const std::string* message;
};

// Runs inside lua_cpcall, so the error it raises is caught there at once.
int raiseArgError(lua_State* L) {
  const auto* request = static_cast<const ArgErrorRequest*>(lua_touserdata(L, 1));
  luaL_argerror(L, request->index, *request->message);
}

}  // namespace

void pushImportedFunction(lua_State* L, const std::string& /*name*/, RawLuaFunction fn) {
  auto handle = std::make_unique<Handle>(std::make_shared<const RawLuaFunction>(std::move(fn)));
  auto** block = static_cast<Handle**>(lua_newuserdata(L, sizeof(Handle*)));
  *block = nullptr;
  if (luaL_newmetatable(L, kImportedFunctionMetatable) != 0) {
    lua_pushcfunction(L, &releaseImportedFunction);
    lua_setfield(L, -2, "__gc");
    lua_pushcfunction(L, &importedFunctionCallTrampoline);
    lua_setfield(L, -2, "__call");
  }
  lua_setmetatable(L, -2);
  // Only now, once "__gc" is attached, does Lua own the handle.
  *block = handle.release();
}

int importArgError(int index, const std::string& message, lua_State* L) {
  ArgErrorRequest request{index, &message};
  lua_cpcall(L, &raiseArgError, &request);
  return -1;
}

int pushCurrentFailure(lua_State* L) {
  if (currentExceptionIsLuaError()) throw;
  lua_pushbytes(L, displayCurrentException());
  return -1;
}

extern "C" int callImportedFunction(lua_State* L) {
  Handle** block = blockOf(L, 1);
  if (block == nullptr) {
    lua_pushbytes(L, "called value is not a program function");
    return -1;
  }
  Handle fn = *block != nullptr ? **block : nullptr;
  lua_remove(L, 1);
  if (fn == nullptr) {
    lua_pushbytes(L, "program function already released");
    return -1;
  }
  try {
    return (*fn)(L);
  } catch (...) {
    return pushCurrentFailure(L);
  }
}

extern "C" int releaseImportedFunction(lua_State* L) {
  Handle** block = blockOf(L, 1);
  if (block != nullptr) {
    delete *block;
    *block = nullptr;
  }
  return 0;
}

extern "C" int importedFunctionCallTrampoline(lua_State* L) {
  const int results = callImportedFunction(L);
  if (results < 0) lua_error(L);
  return results;
}

}  // namespace quorvel::lua
