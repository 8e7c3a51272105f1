// The session's cache of ready Lua states.
//
// States are kept per (script path, run level) in the session's
// lua_script_cache when the level is "whenever" or the request's state can be
// read; otherwise every call gets a fresh state that is closed after it.
// A kept state sits in a lock cell of its own, so at most one call at a time
// runs it; calls of different keys run at the same time. A script must not,
// from inside its own call, cause a call of the same key on the same thread
// (it would wait forever for its own lock).
#pragma once

#include <functional>
#include <string>

#include "scripting/script_call.h"

struct lua_State;

namespace quorvel {

struct RefType;
struct SessionDataType;

// Runs with a ready state: only the error handler on the stack (index 1),
// the script's function in "quorvel_stored_wrapped_function". It must leave
// the stack that way.
using LuaStateAction = std::function<ScriptOutcome<ScriptResults>(lua_State*)>;

// The action's result, or the ScriptFailure of a failed set-up (the action
// then does not run and nothing is cached; the next call tries again).
// Exceptions of the set-up and of the action pass through; a cached state
// goes back into its cell either way. Safe for concurrent use.
ScriptOutcome<ScriptResults> lua_instance_cache(const std::string& level, const std::string& path, const RefType& ref,
                                                const LuaStateAction& action);

// A cached state outlives the browser request that set it up, and its
// functions keep that set-up's context. While lua_instance_cache runs a
// script for a request, that request is the one served on the calling
// thread; this gives `setup` with the Cookie and User-Agent of the request
// served, so a script's game requests (its pages and their statuses) go in
// the name of the browser request at hand. The rest of the context stays the
// set-up's. Outside any script run, `setup` itself.
RefType servedRequestContext(const RefType& setup);

// Replaces the session's cache by an empty map. Each state that left it is
// closed once the call running it (if any) has ended.
void clear_lua_script_cache(SessionDataType& session);

}  // namespace quorvel
