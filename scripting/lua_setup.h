// Making one Lua state ready to serve one script file at one run level.
#pragma once

#include <memory>
#include <string>

#include "scripting/script_call.h"

struct lua_State;

namespace quorvel {

struct RefType;

// One Lua interpreter state. Owns the lua_State and closes it when
// destroyed. Not thread-safe: one thread at a time uses it (the Lua instance
// cache's lock, or the one call a fresh state serves). The script functions
// registered in the state keep the RefType of its set-up for its whole life,
// except that their game requests carry the Cookie and User-Agent of the
// request being served (see lua_cache).
class LuaInstance {
 public:
  explicit LuaInstance(lua_State* state);  // takes ownership; not null
  ~LuaInstance();
  LuaInstance(const LuaInstance&) = delete;
  LuaInstance& operator=(const LuaInstance&) = delete;

  lua_State* state() const { return state_; }

 private:
  lua_State* state_;
};

// The handler chunk: running it yields the error handler that keeps its own
// copy of debug.traceback and stores the traceback of each error in
// "quorvel_debug_traceback".
extern const char* const kTracebackHandlerChunk;

// Installs the error handler of kTracebackHandlerChunk at the top of the
// stack (index 1 of a fresh state), with "quorvel_debug_traceback" preset,
// so that a script whose _G refuses new names still gets its own error
// reported rather than "error in error handling". Call before any script
// code ran in the state.
void install_error_handler(lua_State* state);

// The value at `index` as text for failure reports: a string's bytes or a
// number's Lua text form; any other value is described by its type, as
// "(error value of type table)".
std::string luaErrorText(lua_State* state, int index);

// The failure report on standard output for the error value on top of the
// stack: "<tag> error!", "<tag> error, top = <n>", "<tag> error: <message>".
// Gives the message; the stack is unchanged.
std::string printLuaError(lua_State* state, const std::string& tag);
// Pushes the traceback the error handler recorded, prints
// "<label>: <traceback>" and gives the traceback.
std::string printRecordedTraceback(lua_State* state, const std::string& label);

// Creates a state, opens the standard libraries, registers the common
// functions and those of `level` (run_levels.h), then "quorvel_debug_print",
// installs the error handler at stack index 1, compiles `path` and runs its
// main chunk. A ready state has only the handler on its stack and the last
// value the main chunk returned in "quorvel_stored_wrapped_function".
//
// A script that does not compile or whose main chunk fails gives a
// ScriptFailure (its lines are printed on standard output); the state is
// closed. A missing or unreadable script file (before any state exists), an
// unknown run level ("Invalid Lua run level: " + level) and a failing
// registration leave as exceptions, the state closed.
// Runs on the calling thread; the new state is private to it until returned.
ScriptOutcome<std::unique_ptr<LuaInstance>> setup_lua_instance(const std::string& level, const std::string& path,
                                                               const RefType& ref);

}  // namespace quorvel
