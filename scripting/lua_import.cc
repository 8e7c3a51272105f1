#include "scripting/lua_import.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "base/exceptions.h"

namespace quorvel::lua {

namespace {

// A call holds its own reference to the function, so a script that runs
// "__gc" on a function that is still running does not pull it from under
// that call.
using Handle = std::shared_ptr<const RawLuaFunction>;

std::atomic<std::size_t> liveHandles{0};

class FunctionBlocks;

// The bytes of an imported-function userdata. Scripts cannot write a
// userdata's bytes, and no other userdata they can get is this size.
struct FunctionBlock {
  const FunctionBlocks* owner;
  std::uint64_t serial;
};

// The state's live blocks, each with its handle. A block leaves when its
// handle is released; one that Lua freed without "__gc" (a script took it
// away) stays until its address is used again or the state is closed.
class FunctionBlocks : public StateData {
 public:
  ~FunctionBlocks() override {
    for (auto& [block, entry] : live_) releaseHandle(entry.handle);
  }

  struct Entry {
    std::uint64_t serial;
    Handle handle;
  };

  // Enters a new block; the program's handle is alive from here on.
  void enter(FunctionBlock* block, Handle handle) {
    Entry& entry = live_[block];
    // An entry at this address belonged to a block Lua has freed: nothing
    // can reach that handle any more.
    releaseHandle(entry.handle);
    entry.serial = block->serial;
    entry.handle = std::move(handle);
    liveHandles.fetch_add(1);
  }

  // The userdata at the index, when it is a block of this state: its bytes
  // are read only once its size is known to be a block's.
  const FunctionBlock* blockAt(lua_State* L, int index) const {
    if (lua_type(L, index) != LTYPE::TUSERDATA || lua_objlen(L, index) != sizeof(FunctionBlock)) return nullptr;
    const auto* block = static_cast<const FunctionBlock*>(lua_touserdata(L, index));
    return block->owner == this ? block : nullptr;
  }

  // The live entry of a block of this state; end() once it was released.
  std::unordered_map<const void*, Entry>::iterator entryOf(const FunctionBlock* block) {
    auto it = live_.find(block);
    return it != live_.end() && it->second.serial == block->serial ? it : live_.end();
  }
  bool isLive(std::unordered_map<const void*, Entry>::iterator it) const { return it != live_.end(); }

  void release(std::unordered_map<const void*, Entry>::iterator it) {
    Handle handle = std::move(it->second.handle);
    live_.erase(it);
    releaseHandle(handle);
  }

  std::uint64_t nextSerial() { return ++serial_; }

 private:
  static void releaseHandle(Handle& handle) {
    if (handle == nullptr) return;
    handle.reset();
    liveHandles.fetch_sub(1);
  }

  std::unordered_map<const void*, Entry> live_;
  std::uint64_t serial_ = 0;
};

// The state's blocks; made on first use when `make`. Null for a state the
// program did not make.
FunctionBlocks* blocksOf(lua_State* L, bool make) {
  std::unique_ptr<StateData>* slot = lua_stateData(L);
  if (slot == nullptr) return nullptr;
  if (*slot == nullptr && make) *slot = std::make_unique<FunctionBlocks>();
  return dynamic_cast<FunctionBlocks*>(slot->get());
}

// True when the value at the absolute index is a table whose raw "__gc" and
// "__call" are the program's own handlers.
bool isOwnMetatable(lua_State* L, int index) {
  if (lua_type(L, index) != LTYPE::TTABLE) return false;
  lua_pushbytes(L, "__gc");
  lua_rawget(L, index);
  lua_pushbytes(L, "__call");
  lua_rawget(L, index);
  const bool own =
      lua_tocfunction(L, -2) == &releaseImportedFunction && lua_tocfunction(L, -1) == &importedFunctionCallTrampoline;
  lua_pop(L, 2);
  return own;
}

// Pushes the state's shared metatable, made anew (and stored in the
// registry) when the entry there is missing or is not the program's own.
void pushSharedMetatable(lua_State* L) {
  lua_pushbytes(L, kImportedFunctionMetatable);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (isOwnMetatable(L, lua_gettop(L))) return;
  lua_pop(L, 1);
  lua_createtable(L, 0, 2);
  lua_pushbytes(L, "__gc");
  lua_pushcfunction(L, &releaseImportedFunction);
  lua_rawset(L, -3);
  lua_pushbytes(L, "__call");
  lua_pushcfunction(L, &importedFunctionCallTrampoline);
  lua_rawset(L, -3);
  lua_pushbytes(L, kImportedFunctionMetatable);
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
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
  FunctionBlocks* blocks = blocksOf(L, true);
  if (blocks == nullptr) throw InternalError("Program functions need a state made by the program");
  // Until the block is entered the handle is this frame's alone: a Lua error
  // below (memory, a failing __gc run by an allocation) frees it.
  Handle handle = std::make_shared<const RawLuaFunction>(std::move(fn));
  auto* block = static_cast<FunctionBlock*>(lua_newuserdata(L, sizeof(FunctionBlock)));
  block->owner = blocks;
  block->serial = blocks->nextSerial();
  pushSharedMetatable(L);
  lua_setmetatable(L, -2);
  blocks->enter(block, std::move(handle));
}

std::size_t liveFunctionHandles() { return liveHandles.load(); }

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
  FunctionBlocks* blocks = blocksOf(L, false);
  const FunctionBlock* block = blocks != nullptr ? blocks->blockAt(L, 1) : nullptr;
  if (block == nullptr) {
    lua_pushbytes(L, "called value is not a program function");
    return -1;
  }
  auto entry = blocks->entryOf(block);
  Handle fn = blocks->isLive(entry) ? entry->second.handle : nullptr;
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
  FunctionBlocks* blocks = blocksOf(L, false);
  const FunctionBlock* block = blocks != nullptr ? blocks->blockAt(L, 1) : nullptr;
  if (block == nullptr) return 0;
  auto entry = blocks->entryOf(block);
  if (blocks->isLive(entry)) blocks->release(entry);
  return 0;
}

extern "C" int importedFunctionCallTrampoline(lua_State* L) {
  const int results = callImportedFunction(L);
  if (results < 0) lua_error(L);
  return results;
}

}  // namespace quorvel::lua
